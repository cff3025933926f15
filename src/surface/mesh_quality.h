// Measures of a triangle mesh that the mesher's bounds promise, for the
// verbose summary, the tests and the benchmark: any face graph will do.
#pragma once

#include <CGAL/Kernel/global_functions.h>
#include <CGAL/boost/graph/helpers.h>
#include <CGAL/boost/graph/iterator.h>

#include <algorithm>
#include <cstddef>
#include <vector>

// The smallest corner angle over the facets, in degrees.
template <class Mesh>
double smallest_angle(const Mesh& mesh)
{
  const auto points = get(CGAL::vertex_point, mesh);
  double smallest = 180;
  for (auto f : faces(mesh))
  {
    std::vector<typename boost::property_traits<decltype(points)>::value_type> corners;
    for (auto v : CGAL::vertices_around_face(halfedge(f, mesh), mesh))
      corners.push_back(get(points, v));
    for (std::size_t i = 0; i < corners.size(); ++i)
      smallest = std::min(smallest,
                          CGAL::approximate_angle(corners[(i + corners.size() - 1) % corners.size()],
                                                  corners[i], corners[(i + 1) % corners.size()]));
  }
  return smallest;
}

// Edges with a facet on one side only.
template <class Mesh>
std::size_t boundary_edges(const Mesh& mesh)
{
  std::size_t count = 0;
  for (auto h : halfedges(mesh))
    count += CGAL::is_border(h, mesh);
  return count;
}
