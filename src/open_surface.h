// The surface of open data: points that enclose no volume (terrain, one
// side of an object). Their fitted function has no closed zero set near
// them, so the mesh is made of the points' own surface, cut back
// afterwards to where the data are.
#pragma once

#include "types.h"

#include <CGAL/Orthogonal_k_neighbor_search.h>
#include <CGAL/Search_traits_3.h>
#include <CGAL/Search_traits_adapter.h>

#include <vector>

// The signed distance to the points' own surface near a place: the mean of
// the distances to the tangent planes of its nearest points, weighted by
// nearness over `width`. It is positive on the side the normals point to.
// Behind the surface and farther than `reach` from every point, it reads
// as outside again, so the inside is a shell behind the data as thick as
// the reach: thick enough for facets of that size to tell its two sides
// apart.
class Open_surface
{
public:
  Open_surface(const PointList& points, FT width, FT reach);

  FT operator()(const Point& p) const;

  FT distance_to_points(const Point& p) const;
  Vector nearest_normal(const Point& p) const;

  const PointList& points() const { return points_; }
  FT reach() const { return reach_; }

private:
  typedef std::pair<Point, std::size_t> Indexed_point;
  typedef CGAL::First_of_pair_property_map<Indexed_point> Position_of;
  typedef CGAL::Search_traits_adapter<Indexed_point, Position_of, CGAL::Search_traits_3<Kernel>>
      Search_traits;
  typedef CGAL::Orthogonal_k_neighbor_search<Search_traits> Neighbour_search;

  std::size_t nearest(const Point& p) const;

  const PointList& points_;
  std::vector<Vector> unit_normals_; // zero where a point has none
  FT width_, reach_;
  Neighbour_search::Tree tree_;
};

// The mesh's facets whose corners all lie within `kept` of the points,
// facing the way the points' normals do.
Polyhedron trim_to_points(const Polyhedron& mesh, const Open_surface& surface, FT kept);
