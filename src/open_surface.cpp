#include "open_surface.h"

#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Spatial_sort_traits_adapter_3.h>
#include <CGAL/hilbert_sort.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/repair_polygon_soup.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// Tangent planes averaged at each place: enough to smooth one point's
// noise, few enough to follow the surface's bends.
constexpr unsigned int planes = 6;

} // namespace

Open_surface::Open_surface(const PointList& points, FT width, FT reach)
    : points_(points), width_(width), reach_(reach)
{
  std::vector<Indexed_point> indexed;
  indexed.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    const FT length = CGAL::approximate_sqrt(points[i].normal().squared_length());
    unit_normals_.push_back(length > 0 ? points[i].normal() / length : Vector(0, 0, 0));
    indexed.emplace_back(points[i].position(), i);
  }
  // In Hilbert order, near points lie near each other in memory, and the
  // mesher's queries, which move along the surface, find them in cache.
  CGAL::hilbert_sort(indexed.begin(), indexed.end(),
                     CGAL::Spatial_sort_traits_adapter_3<Kernel, Position_of>());
  tree_.insert(indexed.begin(), indexed.end());
  tree_.build(); // before the queries, which only read it
}

FT Open_surface::operator()(const Point& p) const
{
  Neighbour_search near(tree_, p, planes, 0, true, Neighbour_search::Distance(Position_of()));
  FT weighted = 0, weights = 0, nearest_squared = -1;
  for (const auto& [point, squared_distance] : near)
  {
    if (nearest_squared < 0)
      nearest_squared = squared_distance;
    // Relative to the nearest, so that far from the points the weights do
    // not all vanish.
    const FT weight = std::exp(-(squared_distance - nearest_squared) / (width_ * width_));
    weighted += weight * ((p - point.first) * unit_normals_[point.second]);
    weights += weight;
  }
  const FT value = weights > 0 ? weighted / weights : 0;
  if (value < 0 && CGAL::approximate_sqrt(nearest_squared) > reach_)
    return CGAL::approximate_sqrt(nearest_squared) - reach_;
  return value;
}

std::size_t Open_surface::nearest(const Point& p) const
{
  Neighbour_search near(tree_, p, 1, 0, true, Neighbour_search::Distance(Position_of()));
  return near.begin()->first.second;
}

FT Open_surface::distance_to_points(const Point& p) const
{
  return CGAL::approximate_sqrt(CGAL::squared_distance(p, points_[nearest(p)].position()));
}

Vector Open_surface::nearest_normal(const Point& p) const { return unit_normals_[nearest(p)]; }

Polyhedron trim_to_points(const Polyhedron& mesh, const Open_surface& surface, FT kept)
{
  std::vector<Point> corners;
  std::map<Polyhedron::Vertex_const_handle, std::size_t> index;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v)
    if (surface.distance_to_points(v->point()) < kept)
    {
      index[v] = corners.size();
      corners.push_back(v->point());
    }
  std::vector<std::vector<std::size_t>> facets;
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    std::vector<std::size_t> facet;
    auto h = f->facet_begin();
    do
    {
      const auto found = index.find(h->vertex());
      if (found == index.end())
        break;
      facet.push_back(found->second);
    } while (++h != f->facet_begin());
    if (facet.size() == 3)
      facets.push_back(facet);
  }
  // Cutting can leave two fans of facets meeting at one corner, which is
  // then doubled, one for each fan, and corners of no facet kept.
  namespace PMP = CGAL::Polygon_mesh_processing;
  PMP::orient_polygon_soup(corners, facets);
  PMP::remove_isolated_points_in_polygon_soup(corners, facets);

  FT agreement = 0;
  for (const auto& facet : facets)
  {
    const Point &a = corners[facet[0]], &b = corners[facet[1]], &c = corners[facet[2]];
    agreement += CGAL::cross_product(b - a, c - a) * surface.nearest_normal(CGAL::centroid(a, b, c));
  }
  if (agreement < 0)
    for (auto& facet : facets)
      std::reverse(facet.begin(), facet.end());

  Polyhedron trimmed;
  PMP::polygon_soup_to_polygon_mesh(corners, facets, trimmed);
  return trimmed;
}
