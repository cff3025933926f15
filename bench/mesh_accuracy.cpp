// Measures how well a triangle mesh fits one of the sampler's analytic shapes:
//   mesh_accuracy MESH.off SHAPE
// Prints one line of JSON: vertex and face counts, the smallest facet angle in
// degrees, and the distances mesh-to-shape and shape-to-mesh (mean and 99th
// percentile), as fractions of the shape's bounding-box diagonal. Both ways
// are sampled densely: points spread over every facet, projected onto the
// shape, and points of the shape, measured to the nearest facet.

#include "surface/mesh_quality.h"
#include "surface_sampler.h"

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/boost/graph/IO/polygon_mesh_io.h>
#include <CGAL/Polygon_mesh_processing/distance.h>
#include <CGAL/Surface_mesh.h>

#include <iostream>

typedef CGAL::Epick Kernel;
typedef Kernel::Point_3 Point;
typedef CGAL::Surface_mesh<Point> Mesh;
typedef CGAL::AABB_face_graph_triangle_primitive<Mesh> Primitive;
typedef CGAL::AABB_tree<CGAL::AABB_traits<Kernel, Primitive>> Tree;

namespace {

struct Spread
{
  double mean, p99;
};

Spread spread(std::vector<double> values, double unit)
{
  if (values.empty())
    return {0, 0};
  double sum = 0;
  for (double v : values)
    sum += v;
  std::nth_element(values.begin(), values.begin() + values.size() * 99 / 100, values.end());
  return {sum / values.size() / unit, values[values.size() * 99 / 100] / unit};
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 3)
  {
    std::cerr << "usage: mesh_accuracy MESH.off kitten|sphere|torus" << std::endl;
    return 2;
  }
  Mesh mesh;
  if (!CGAL::IO::read_polygon_mesh(argv[1], mesh) || mesh.number_of_faces() == 0)
  {
    std::cerr << "mesh_accuracy: cannot read a mesh from " << argv[1] << std::endl;
    return 1;
  }
  const auto shape = surface_sampler::shape_named(argv[2]);

  // Dense points of the shape fix the unit and the shape-to-mesh side.
  surface_sampler::Uniform uniform(11);
  std::size_t drawn = 0;
  const auto shape_points = surface_sampler::shell_samples(shape, 200000, uniform, drawn);
  CGAL::Bbox_3 box;
  for (const auto& p : shape_points)
    box += Point(p.position.x, p.position.y, p.position.z).bbox();
  const double diagonal =
      std::sqrt(CGAL::square(box.x_span()) + CGAL::square(box.y_span()) + CGAL::square(box.z_span()));

  Tree tree(faces(mesh).first, faces(mesh).second, mesh);
  std::vector<double> shape_to_mesh;
  for (const auto& p : shape_points)
    shape_to_mesh.push_back(
        std::sqrt(tree.squared_distance(Point(p.position.x, p.position.y, p.position.z))));

  // Points over the facets, about as dense as the shape's.
  std::vector<Point> mesh_points;
  const double area = CGAL::Polygon_mesh_processing::area(mesh);
  CGAL::Polygon_mesh_processing::sample_triangle_mesh(
      mesh, std::back_inserter(mesh_points),
      CGAL::parameters::number_of_points_per_area_unit(200000 / area).use_random_uniform_sampling(true));
  std::vector<double> mesh_to_shape;
  for (const Point& p : mesh_points)
  {
    const surface_sampler::Vec3 q{p.x(), p.y(), p.z()};
    mesh_to_shape.push_back(surface_sampler::norm(surface_sampler::project(shape, q).position - q));
  }

  const Spread out = spread(mesh_to_shape, diagonal), in = spread(shape_to_mesh, diagonal);
  std::cout << "{\"vertices\": " << mesh.number_of_vertices() << ", \"faces\": " << mesh.number_of_faces()
            << ", \"smallest_angle\": " << smallest_angle(mesh) << ", \"mesh_to_shape_mean\": " << out.mean
            << ", \"mesh_to_shape_p99\": " << out.p99 << ", \"shape_to_mesh_mean\": " << in.mean
            << ", \"shape_to_mesh_p99\": " << in.p99 << "}" << std::endl;
  return 0;
}
