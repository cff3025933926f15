// The meshes surfrecon writes, read back and checked with the library: triangles
// only, a valid, manifold and consistently oriented surface, closed but for a
// few boundary edges, the angle bound met, and close to the shape sampled.
// The mesher is seeded from the clock, so each check must hold for any seed.

#include "harness.h"
#include "smallest_angle.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/OFF.h>
#include <CGAL/IO/read_xyz_points.h>
#include <CGAL/Point_with_normal_3.h>
#include <CGAL/Polygon_mesh_processing/compute_normal.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/compute_average_spacing.h>
#include <CGAL/property_map.h>

using namespace harness;

namespace {

typedef CGAL::Epick Kernel;
typedef Kernel::Point_3 Point;
typedef CGAL::Surface_mesh<Point> Mesh;
namespace PMP = CGAL::Polygon_mesh_processing;

// The distance bound, 0.375 times the average spacing of the input points,
// measured the way surfrecon measures it.
double distance_bound(const std::string& xyz)
{
  std::vector<CGAL::Point_with_normal_3<Kernel>> points;
  std::istringstream in(xyz);
  EXPECT_TRUE(CGAL::IO::read_XYZ(in, std::back_inserter(points)));
  return 0.375 * CGAL::compute_average_spacing<CGAL::Sequential_tag>(points, 6);
}

// Reads the output as a polygon soup and checks, on the way to a surface
// mesh, what every output must be.
Mesh read_surface(const fs::path& path)
{
  std::vector<Point> points;
  std::vector<std::vector<std::size_t>> polygons;
  Mesh mesh;
  EXPECT_TRUE(CGAL::IO::read_OFF(path.string(), points, polygons)) << path;
  for (const auto& polygon : polygons)
    EXPECT_EQ(polygon.size(), 3u);
  // Manifold and consistently oriented: otherwise the soup is no mesh.
  EXPECT_TRUE(PMP::is_polygon_soup_a_polygon_mesh(polygons));
  PMP::polygon_soup_to_polygon_mesh(points, polygons, mesh);
  EXPECT_TRUE(CGAL::is_valid_polygon_mesh(mesh));
  EXPECT_EQ(mesh.number_of_vertices(), points.size()) << "isolated vertices in the file";
  return mesh;
}

std::size_t border_edges(const Mesh& mesh)
{
  std::size_t count = 0;
  for (auto h : mesh.halfedges())
    count += mesh.is_border(h);
  return count;
}

// The checks shared by every closed shape; `distance` gives a vertex's
// distance to the true surface.
void expect_good_surface(const Mesh& mesh, double bound,
                         const std::function<double(const Point&)>& distance, int euler_characteristic)
{
  ASSERT_GT(mesh.number_of_faces(), 100u);
  const std::size_t border = border_edges(mesh);
  EXPECT_LE(border, 4u) << "boundary edges";
  if (border == 0)
  {
    EXPECT_TRUE(PMP::is_outward_oriented(mesh));
    const long euler = static_cast<long>(mesh.number_of_vertices()) -
                       static_cast<long>(mesh.number_of_edges()) +
                       static_cast<long>(mesh.number_of_faces());
    EXPECT_EQ(euler, euler_characteristic);
  }
  EXPECT_GE(smallest_angle(mesh), 20.0 - 1e-9);
  double farthest = 0;
  for (auto v : mesh.vertices())
    farthest = std::max(farthest, distance(mesh.point(v)));
  EXPECT_LE(farthest, bound);
}

struct Shape_case
{
  const char* name;
  std::function<std::string()> input;
  std::function<double(const Point&)> distance; // to the true surface
  int euler_characteristic;
  // How many distance bounds a vertex may be from the true surface. The
  // bound is the mesher's, against the fitted function; far from the origin
  // the fitted function itself strays further (up to 1.21 bounds over 46
  // clock seeds, against 0.8 for the same sphere at the origin), while
  // coordinates cut to six digits put vertices 12 bounds off.
  double bounds_allowed = 1.0;
};

void PrintTo(const Shape_case& shape, std::ostream* out) { *out << shape.name; }

class ClosedShape : public ::testing::TestWithParam<Shape_case>
{
};

TEST_P(ClosedShape, MeshIsClosedValidAndAccurate)
{
  Workdir dir;
  const std::string xyz = GetParam().input();
  dir.write_input(xyz);
  const Outcome run = dir.run();
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  expect_good_surface(read_surface(dir.output()), GetParam().bounds_allowed * distance_bound(xyz),
                      GetParam().distance, GetParam().euler_characteristic);
}

double distance_to_sphere(const Point& p, const Point& centre, double radius)
{
  return std::fabs(std::sqrt(CGAL::squared_distance(p, centre)) - radius);
}

const Point geo_centre(450000, 5400000, 300);

INSTANTIATE_TEST_SUITE_P(
    Shapes, ClosedShape,
    ::testing::Values(
        Shape_case{"Sphere", [] { return sphere_points(2000); },
                   [](const Point& p) { return distance_to_sphere(p, CGAL::ORIGIN, 1); }, 2},
        Shape_case{"Torus", [] { return torus_points(3000); },
                   [](const Point& p) {
                     const auto torus = surface_sampler::torus({0, 0, 0}, 1, 0.4);
                     return std::fabs(torus.field({p.x(), p.y(), p.z()}).value);
                   },
                   0},
        // Far from the origin: coordinates need every digit a double has.
        Shape_case{"GeoReferencedSphere",
                   [] { return sphere_points(2000, 17, {450000, 5400000, 300}, 10); },
                   [](const Point& p) { return distance_to_sphere(p, geo_centre, 10); }, 2,
                   1.5}),
    [](const ::testing::TestParamInfo<Shape_case>& info) { return std::string(info.param.name); });

TEST(Output, OutwardOnTheSphere)
{
  Workdir dir;
  dir.write_input(sphere_points(2000));
  ASSERT_EQ(dir.run().status, 0);
  const Mesh mesh = read_surface(dir.output());
  ASSERT_GT(mesh.number_of_faces(), 0u);
  for (auto f : mesh.faces())
  {
    const Kernel::Vector_3 normal = PMP::compute_face_normal(f, mesh);
    const Point corner = mesh.point(mesh.target(mesh.halfedge(f)));
    EXPECT_GT(normal * (corner - CGAL::ORIGIN), 0) << "facet facing inwards";
  }
}

TEST(Output, SecondRunReplacesTheFile)
{
  Workdir dir;
  dir.write_input(sphere_points(2000));
  write_file(dir.output(), "an earlier mesh\n");
  for (int run_number = 0; run_number < 2; ++run_number)
  {
    const Outcome run = dir.run();
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::string text = read_file(dir.output());
    EXPECT_EQ(text.rfind("OFF\n", 0), 0u);
    EXPECT_EQ(text.find("OFF", 1), std::string::npos) << "a second mesh appended";
    EXPECT_EQ(text.find("earlier"), std::string::npos);
    const Mesh mesh = read_surface(dir.output());
    EXPECT_GT(mesh.number_of_faces(), 100u);
    EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
  }
}

// Sparse points can mesh to vertices without a single facet; with this seed a
// 200-point sphere does. That is still a written, empty mesh.
TEST(Output, VerticesWithoutFacetsGiveAnEmptyMesh)
{
  Workdir dir;
  dir.write_input(sphere_points(200));
  Options pinned_seed;
  pinned_seed.fixed_time = "2023-11-14 22:13:10";
  const Outcome run = dir.run(pinned_seed);
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  std::vector<Point> points;
  std::vector<std::vector<std::size_t>> polygons;
  EXPECT_TRUE(CGAL::IO::read_OFF(dir.output().string(), points, polygons));
  EXPECT_TRUE(points.empty());
  EXPECT_TRUE(polygons.empty());
}

// The sample cat is one closed surface of genus 0.
TEST(Output, SampleReconstructs)
{
  Workdir dir;
  fs::copy_file(fs::path(SOURCE_DIR) / "data" / "kitten.xyz", dir.input());
  const Outcome run = dir.run();
  ASSERT_EQ(run.status, 0) << describe(run);
  const Mesh mesh = read_surface(dir.output());
  EXPECT_LE(border_edges(mesh), 4u);
  EXPECT_GT(mesh.number_of_vertices(), 1000u);
  EXPECT_GE(smallest_angle(mesh), 20.0 - 1e-9);
}

} // namespace
