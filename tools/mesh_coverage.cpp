// Measures how much of a mesh is of its points:
//   mesh_coverage MESH.off POINTS.xyz [up X,Y,Z | from X,Y,Z]
// Prints one line of JSON: faces, boundary edges, connected components, the
// largest component's share of the area, and the shares of the mesh's area
// within 3 average spacings of the points and of the points within 3
// average spacings of the mesh. With `up`, also the share of the area facing
// against that direction (down, for an airborne scan); with `from`, the
// share facing away from that place (a depth camera's).

#include "mesh_coverage.h"
#include "mesh_quality.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/read_points.h>
#include <CGAL/Polygon_mesh_processing/compute_normal.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/boost/graph/IO/polygon_mesh_io.h>
#include <CGAL/compute_average_spacing.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

typedef CGAL::Epick Kernel;
typedef Kernel::Point_3 Point;
typedef CGAL::Surface_mesh<Point> Mesh;

int main(int argc, char** argv)
{
  Kernel::Vector_3 facing(0, 0, 0);
  const bool from = argc == 5 && std::string(argv[3]) == "from";
  if (argc == 5 && (from || std::string(argv[3]) == "up"))
  {
    double x, y, z;
    if (std::sscanf(argv[4], "%lf,%lf,%lf", &x, &y, &z) == 3)
      facing = Kernel::Vector_3(x, y, z);
  }
  if ((argc != 3 && argc != 5) || (argc == 5 && facing == CGAL::NULL_VECTOR && !from))
  {
    std::cerr << "usage: mesh_coverage MESH.off POINTS.xyz [up X,Y,Z | from X,Y,Z]" << std::endl;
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
  std::vector<double> piece_area(components, 0);
  double area = 0, facing_wrong = 0;
  for (auto f : faces(mesh))
  {
    const double a = CGAL::Polygon_mesh_processing::face_area(f, mesh);
    area += a;
    piece_area[component[f]] += a;
    const auto normal = CGAL::Polygon_mesh_processing::compute_face_normal(f, mesh);
    const auto h = halfedge(f, mesh);
    const Point centre = CGAL::centroid(mesh.point(source(h, mesh)), mesh.point(target(h, mesh)),
                                        mesh.point(target(next(h, mesh), mesh)));
    const Kernel::Vector_3 wanted = from ? Point(CGAL::ORIGIN) + facing - centre : facing;
    if (argc == 5 && normal * wanted < 0)
      facing_wrong += a;
  }
  const double largest =
      piece_area.empty() ? 0 : *std::max_element(piece_area.begin(), piece_area.end()) / area;
  std::cout << "{\"faces\": " << num_faces(mesh) << ", \"boundary_edges\": " << boundary_edges(mesh)
            << ", \"components\": " << components
            << ", \"area_near_points\": " << covered.area_near_points
            << ", \"points_near_mesh\": " << covered.points_near_mesh
            << ", \"largest_piece_area\": " << largest;
  if (argc == 5)
    std::cout << ", \"area_facing_wrong\": " << facing_wrong / area;
  std::cout << "}" << std::endl;
  return 0;
}
