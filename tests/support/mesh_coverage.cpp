// Measures how much of a mesh is of its points, and how it faces:
//   mesh_coverage MESH POINTS [--towards-direction X,Y,Z | --towards-point X,Y,Z | --along-normals]
// Prints one line of JSON: vertices, faces, boundary edges, connected
// components, the smallest corner angle, the shares of the mesh's area within
// 3 average spacings of the points and of the points within 3 average spacings
// of the mesh, and the largest connected piece's share of the mesh's area.
// With one of the facing options, also the share of the area that faces the
// wrong way: away from a direction (the sky, for airborne scans), away from a
// point (the camera of a depth frame), or against the normal of the nearest
// point (for files that came with normals).
//
// The mesh may be any tool's: it is read as a soup of polygons and mended
// into a mesh the way the library does (duplicate vertices merged, polygons
// with repeated corners dropped, pinched vertices split), without turning any
// facet that already agrees with its neighbours, so the facing is the file's.

#include "mesh_coverage.h"
#include "surface/mesh_quality.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/polygon_soup_io.h>
#include <CGAL/IO/read_points.h>
#include <CGAL/Polygon_mesh_processing/compute_normal.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/repair_polygon_soup.h>
#include <CGAL/Search_traits_adapter.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/compute_average_spacing.h>
#include <CGAL/property_map.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

typedef CGAL::Epick Kernel;
typedef Kernel::Point_3 Point;
typedef Kernel::Vector_3 Vector;
typedef CGAL::Surface_mesh<Point> Mesh;
typedef std::pair<Point, Vector> Point_with_normal;
namespace PMP = CGAL::Polygon_mesh_processing;

namespace {

enum class Facing { none, towards_direction, towards_point, along_normals };

struct Arguments
{
  std::string mesh, points;
  Facing facing = Facing::none;
  Vector target = CGAL::NULL_VECTOR; // the direction, or the point as a vector from the origin
};

std::optional<Vector> parse_triple(const std::string& text)
{
  double x, y, z;
  char rest;
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &x, &y, &z, &rest) != 3)
    return std::nullopt;
  return Vector(x, y, z);
}

std::optional<Arguments> parse(int argc, char** argv)
{
  if (argc < 3 || argc > 5)
    return std::nullopt;
  Arguments arguments{argv[1], argv[2]};
  if (argc == 3)
    return arguments;
  const std::string option = argv[3];
  if (option == "--along-normals" && argc == 4)
  {
    arguments.facing = Facing::along_normals;
    return arguments;
  }
  const auto triple = argc == 5 ? parse_triple(argv[4]) : std::nullopt;
  if (!triple)
    return std::nullopt;
  arguments.target = *triple;
  if (option == "--towards-direction")
    arguments.facing = Facing::towards_direction;
  else if (option == "--towards-point")
    arguments.facing = Facing::towards_point;
  else
    return std::nullopt;
  return arguments;
}

// Another tool's mesh may pinch at a vertex or repeat a corner where a trim
// cut it; the library mends both in the soup before it becomes a mesh.
bool read_mended(const std::string& path, Mesh& mesh, std::size_t& polygons_dropped)
{
  std::vector<Point> corners;
  std::vector<std::vector<std::size_t>> polygons;
  if (!CGAL::IO::read_polygon_soup(path, corners, polygons))
    return false;
  const std::size_t read = polygons.size();
  PMP::repair_polygon_soup(corners, polygons);
  PMP::orient_polygon_soup(corners, polygons);
  polygons_dropped = read - polygons.size();
  PMP::polygon_soup_to_polygon_mesh(corners, polygons, mesh);
  return true;
}

// The share of the area facing against the expected side: a facet's normal
// away from the direction, away from the point, or against the normal of the
// input point nearest to the facet's centre.
double area_facing_wrong(const Mesh& mesh, const Arguments& arguments,
                         const std::vector<Point_with_normal>& points)
{
  typedef CGAL::First_of_pair_property_map<Point_with_normal> Position;
  typedef CGAL::Search_traits_adapter<Point_with_normal, Position, CGAL::Search_traits_3<Kernel>>
      Traits;
  typedef CGAL::Orthogonal_k_neighbor_search<Traits> Nearest;
  std::optional<Nearest::Tree> tree;
  if (arguments.facing == Facing::along_normals)
    tree.emplace(points.begin(), points.end());

  double wrong = 0, total = 0;
  for (auto f : faces(mesh))
  {
    const double area = PMP::face_area(f, mesh);
    const Vector normal = PMP::compute_face_normal(f, mesh);
    const auto h = halfedge(f, mesh);
    const Point centre = CGAL::centroid(mesh.point(source(h, mesh)), mesh.point(target(h, mesh)),
                                        mesh.point(target(next(h, mesh), mesh)));
    Vector expected = arguments.target;
    if (arguments.facing == Facing::towards_point)
      expected = (CGAL::ORIGIN + arguments.target) - centre;
    else if (arguments.facing == Facing::along_normals)
      expected = Nearest(*tree, centre, 1, 0, true, Nearest::Distance(Position())).begin()->first.second;
    total += area;
    wrong += area * (normal * expected < 0);
  }
  return total > 0 ? wrong / total : 0.0;
}

// The largest edge-connected piece's share of the area.
double largest_piece_area(Mesh& mesh, std::size_t& components)
{
  auto component = mesh.add_property_map<Mesh::Face_index, std::size_t>("f:component").first;
  components = num_faces(mesh) > 0 ? PMP::connected_components(mesh, component) : 0;
  std::vector<double> areas(components, 0.0);
  double total = 0;
  for (auto f : faces(mesh))
  {
    const double area = PMP::face_area(f, mesh);
    areas[component[f]] += area;
    total += area;
  }
  return total > 0 ? *std::max_element(areas.begin(), areas.end()) / total : 0.0;
}

bool read_points(const Arguments& arguments, std::vector<Point_with_normal>& points)
{
  const auto positions = CGAL::parameters::point_map(CGAL::First_of_pair_property_map<Point_with_normal>());
  if (arguments.facing != Facing::along_normals)
    return CGAL::IO::read_points(arguments.points, std::back_inserter(points), positions);
  return CGAL::IO::read_points(
      arguments.points, std::back_inserter(points),
      positions.normal_map(CGAL::Second_of_pair_property_map<Point_with_normal>()));
}

} // namespace

int main(int argc, char** argv)
{
  const auto arguments = parse(argc, argv);
  if (!arguments)
  {
    std::cerr << "usage: mesh_coverage MESH POINTS "
                 "[--towards-direction X,Y,Z | --towards-point X,Y,Z | --along-normals]"
              << std::endl;
    return 2;
  }
  Mesh mesh;
  std::size_t polygons_dropped = 0;
  std::vector<Point_with_normal> points_with_normals;
  if (!read_mended(arguments->mesh, mesh, polygons_dropped) ||
      !read_points(*arguments, points_with_normals) || points_with_normals.empty())
  {
    std::cerr << "mesh_coverage: cannot read " << arguments->mesh << " or " << arguments->points
              << std::endl;
    return 1;
  }
  std::vector<Point> points;
  for (const auto& p : points_with_normals)
    points.push_back(p.first);

  const double spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(points, 6);
  const auto covered = mesh_coverage::coverage<Kernel>(mesh, points, 3 * spacing);
  std::size_t components = 0;
  const double largest = largest_piece_area(mesh, components);
  std::cout << "{\"vertices\": " << num_vertices(mesh) << ", \"faces\": " << num_faces(mesh)
            << ", \"polygons_dropped\": " << polygons_dropped
            << ", \"boundary_edges\": " << boundary_edges(mesh) << ", \"components\": " << components
            << ", \"smallest_angle\": " << (num_faces(mesh) > 0 ? smallest_angle(mesh) : 0.0)
            << ", \"area_near_points\": " << covered.area_near_points
            << ", \"points_near_mesh\": " << covered.points_near_mesh
            << ", \"largest_piece_area\": " << largest;
  if (arguments->facing != Facing::none)
    std::cout << ", \"area_facing_wrong\": "
              << area_facing_wrong(mesh, *arguments, points_with_normals);
  std::cout << "}" << std::endl;
  return 0;
}
