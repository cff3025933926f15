// Measures how much of a mesh is of its points:
//   mesh_coverage MESH.off POINTS.xyz
// Prints one line of JSON: faces, boundary edges, connected components, and
// the shares of the mesh's area within 3 average spacings of the points and
// of the points within 3 average spacings of the mesh.

#include "mesh_coverage.h"
#include "mesh_quality.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/read_points.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/boost/graph/IO/polygon_mesh_io.h>
#include <CGAL/compute_average_spacing.h>

#include <iostream>

typedef CGAL::Epick Kernel;
typedef Kernel::Point_3 Point;
typedef CGAL::Surface_mesh<Point> Mesh;

int main(int argc, char** argv)
{
  if (argc != 3)
  {
    std::cerr << "usage: mesh_coverage MESH.off POINTS.xyz" << std::endl;
    return 2;
  }
  Mesh mesh;
  std::vector<Point> points;
  if (!CGAL::IO::read_polygon_mesh(argv[1], mesh) ||
      !CGAL::IO::read_points(argv[2], std::back_inserter(points)) || points.empty())
  {
    std::cerr << "mesh_coverage: cannot read " << argv[1] << " or " << argv[2] << std::endl;
    return 1;
  }
  const double spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(points, 6);
  const auto covered = mesh_coverage::coverage<Kernel>(mesh, points, 3 * spacing);
  auto component = mesh.add_property_map<Mesh::Face_index, std::size_t>("f:component").first;
  const std::size_t components =
      num_faces(mesh) > 0 ? CGAL::Polygon_mesh_processing::connected_components(mesh, component) : 0;
  std::cout << "{\"faces\": " << num_faces(mesh) << ", \"boundary_edges\": " << boundary_edges(mesh)
            << ", \"components\": " << components
            << ", \"area_near_points\": " << covered.area_near_points
            << ", \"points_near_mesh\": " << covered.points_near_mesh << "}" << std::endl;
  return 0;
}
