// How much of a mesh is of its points, and how many of the points it covers:
// shared by the tests of open scans and the benchmark's open-patch rows.
#pragma once

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Orthogonal_k_neighbor_search.h>
#include <CGAL/Polygon_mesh_processing/distance.h>
#include <CGAL/Search_traits_3.h>

#include <iterator>
#include <vector>

namespace mesh_coverage {

struct Coverage
{
  double area_near_points; // share of the mesh's area within reach of a point
  double points_near_mesh; // share of the points within reach of the mesh
};

// Both shares within `reach`; the area is sampled at random, about four
// samples to a square of side `reach`.
template <class Kernel, class Mesh>
Coverage coverage(const Mesh& mesh, const std::vector<typename Kernel::Point_3>& points, double reach)
{
  namespace PMP = CGAL::Polygon_mesh_processing;
  typedef CGAL::Orthogonal_k_neighbor_search<CGAL::Search_traits_3<Kernel>> Nearest;
  typename Nearest::Tree tree(points.begin(), points.end());
  std::vector<typename Kernel::Point_3> samples;
  PMP::sample_triangle_mesh(mesh, std::back_inserter(samples),
                            CGAL::parameters::number_of_points_per_area_unit(4 / (reach * reach))
                                .use_random_uniform_sampling(true));
  std::size_t near_points = 0;
  for (const auto& sample : samples)
    near_points += Nearest(tree, sample, 1).begin()->second <= reach * reach;

  typedef CGAL::AABB_tree<CGAL::AABB_traits<Kernel, CGAL::AABB_face_graph_triangle_primitive<Mesh>>>
      Facets;
  std::size_t covered = 0;
  if (num_faces(mesh) > 0)
  {
    Facets facets(faces(mesh).first, faces(mesh).second, mesh);
    facets.accelerate_distance_queries();
    for (const auto& p : points)
      covered += facets.squared_distance(p) <= reach * reach;
  }
  return {samples.empty() ? 0.0 : double(near_points) / double(samples.size()),
          points.empty() ? 0.0 : double(covered) / double(points.size())};
}

} // namespace mesh_coverage
