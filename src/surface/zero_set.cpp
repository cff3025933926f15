/*
 * Finds the points a mesh has not come near, and draws plain triangles from either mesh form so
 * that both can be measured alike. The triangles go into a search tree, and each point's squared
 * distance to it is compared with the squared limit. The results point into the caller's list,
 * which must outlive them unchanged.
 */
#include "surface/zero_set.h"

#include "points/neighbours.h"

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>

#include <cmath>

std::vector<const Point_with_normal*> all_of(const PointList& points)
{
  std::vector<const Point_with_normal*> all;
  all.reserve(points.size());
  for (const Point_with_normal& p : points)
    all.push_back(&p);
  return all;
}

std::vector<const Point_with_normal*> points_away_from(const std::vector<Kernel::Triangle_3>& triangles,
                                                       const PointList& points, FT away)
{
  // The tree cannot be asked for a distance when it is empty; without a mesh every point counts as
  // away.
  if (triangles.empty())
    return all_of(points);
  typedef std::vector<Kernel::Triangle_3>::const_iterator Triangle_iterator;
  typedef CGAL::AABB_tree<CGAL::AABB_traits<Kernel, CGAL::AABB_triangle_primitive<Kernel, Triangle_iterator>>>
      Triangle_tree;
  Triangle_tree tree(triangles.begin(), triangles.end());
  tree.accelerate_distance_queries();
  // The points are measured on every core, each on its own; the first query
  // builds the tree's search structure, so that the others only read it.
  std::vector<unsigned char> is_away(points.size(), 0);
  if (!points.empty())
    is_away[0] = tree.squared_distance(points[0].position()) > away * away;
  // Index 0 is already done, so the first block starts at 1. Each thread writes separate bytes,
  // which a vector of packed bools would not give.
  in_parallel(points.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i)
      is_away[i] = tree.squared_distance(points[i].position()) > away * away;
  });
  // Gathered on one thread, so the order follows `points` however the work was split.
  std::vector<const Point_with_normal*> away_points;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (is_away[i])
      away_points.push_back(&points[i]);
  return away_points;
}

std::vector<Kernel::Triangle_3> triangles_of(const C2t3& c2t3)
{
  std::vector<Kernel::Triangle_3> triangles;
  // A facet here is a cell and a vertex index, so the triangulation must supply its corners.
  for (auto f = c2t3.facets_begin(); f != c2t3.facets_end(); ++f)
    triangles.push_back(c2t3.triangulation().triangle(*f));
  return triangles;
}

std::vector<Kernel::Triangle_3> triangles_of(const Polyhedron& mesh)
{
  std::vector<Kernel::Triangle_3> triangles;
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    const auto h = f->halfedge();
    triangles.emplace_back(h->vertex()->point(), h->next()->vertex()->point(),
                           h->prev()->vertex()->point());
  }
  return triangles;
}
