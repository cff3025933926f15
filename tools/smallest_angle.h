// The smallest corner angle, in degrees, over the facets of a triangle mesh:
// the quality the mesher's angle bound promises.
#pragma once

#include <CGAL/Kernel/global_functions.h>
#include <CGAL/boost/graph/iterator.h>

#include <algorithm>
#include <vector>

template <class Mesh>
double smallest_angle(const Mesh& mesh)
{
  double smallest = 180;
  for (auto f : mesh.faces())
  {
    std::vector<typename Mesh::Point> corners;
    for (auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh))
      corners.push_back(mesh.point(v));
    for (int i = 0; i < 3; ++i)
      smallest = std::min(smallest, CGAL::approximate_angle(corners[(i + 2) % 3], corners[i],
                                                            corners[(i + 1) % 3]));
  }
  return smallest;
}
