// Scans that are not one clean closed surface: open patches, holed and open
// shapes, and points scattered off the surface. Every run must end within
// its time bound, and a mesh reported as a success must be of the data: its
// area on the points, and the points under it.

#include "harness.h"
#include "mesh_coverage.h"
#include "mesh_files.h"
#include "surface/mesh_quality.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/OFF.h>
#include <CGAL/Polygon_mesh_processing/compute_normal.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/compute_average_spacing.h>

#include <random>
#include <sstream>
#include <regex>

using namespace harness;

namespace {

typedef CGAL::Epick Kernel;
typedef Kernel::Point_3 Point;
typedef CGAL::Surface_mesh<Point> Mesh;
namespace PMP = CGAL::Polygon_mesh_processing;
namespace sampler = surface_sampler;


std::vector<Point> positions(const std::vector<sampler::Oriented_point>& points)
{
  std::vector<Point> positions;
  for (const auto& p : points)
    positions.emplace_back(p.position.x, p.position.y, p.position.z);
  return positions;
}

using mesh_files::read_mesh;

std::size_t components(Mesh& mesh)
{
  auto component = mesh.add_property_map<Mesh::Face_index, std::size_t>("f:component").first;
  return PMP::connected_components(mesh, component);
}

struct Scan_case
{
  const char* name;
  std::function<sampler::Shape()> shape;
  bool closed; // a hole filled, as Poisson fills holes; else cut to the data
};

void PrintTo(const Scan_case& c, std::ostream* out) { *out << c.name; }

class Scans : public ::testing::TestWithParam<Scan_case>
{
};

// Open scans give a mesh of the patch, with a boundary where the data end;
// closed shapes with a hole in the data come out closed. Either way the run
// ends well within its bound, and the mesh covers the points.
TEST_P(Scans, EndAndGiveAMeshOfTheData)
{
  const auto points = sampler::sample(GetParam().shape(), 5000, 11);
  Workdir dir;
  dir.write_input(sampler::to_xyz(points));
  Options options;
  options.time_limit = 30;
  const Outcome run = dir.run(options);
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");

  Mesh mesh = read_mesh(dir.output());
  ASSERT_GT(mesh.number_of_faces(), 100u);
  EXPECT_EQ(components(mesh), 1u);
  EXPECT_GE(smallest_angle(mesh), 20.0 - 1e-6);
  const std::vector<Point> data = positions(points);
  const double spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(data, 6);
  const auto covered = mesh_coverage::coverage<Kernel>(mesh, data, 3 * spacing);
  EXPECT_GE(covered.points_near_mesh, 0.95);
  if (GetParam().closed)
  {
    EXPECT_TRUE(CGAL::is_closed(mesh));
    return;
  }
  EXPECT_GE(covered.area_near_points, 0.9);
  EXPECT_GT(boundary_edges(mesh), 0u);
  // The boundary runs where the data end: every boundary vertex is near
  // them, and the facets face the way the normals do.
  for (auto h : halfedges(mesh))
    if (is_border(h, mesh))
    {
      const Point& corner = mesh.point(target(h, mesh));
      double nearest = 1e300;
      for (const Point& p : data)
        nearest = std::min(nearest, CGAL::squared_distance(p, corner));
      EXPECT_LE(std::sqrt(nearest), 3 * spacing);
    }
  double facing = 0;
  for (auto f : faces(mesh))
  {
    const auto normal = PMP::compute_face_normal(f, mesh);
    const Point centre = CGAL::centroid(mesh.point(target(halfedge(f, mesh), mesh)),
                                        mesh.point(target(next(halfedge(f, mesh), mesh), mesh)),
                                        mesh.point(source(halfedge(f, mesh), mesh)));
    const sampler::Field field = GetParam().shape().field({centre.x(), centre.y(), centre.z()});
    facing += normal.x() * field.gradient.x + normal.y() * field.gradient.y +
              normal.z() * field.gradient.z;
  }
  EXPECT_GT(facing, 0);
}

sampler::Shape kitten_without_bottom()
{
  sampler::Shape shape = sampler::kitten();
  shape.sampled = [](const sampler::Vec3& p) { return p.z > 0.1; };
  return shape;
}

INSTANTIATE_TEST_SUITE_P(
    Open, Scans,
    ::testing::Values(Scan_case{"Terrain", sampler::terrain, false},
                      Scan_case{"Disc", sampler::disc, false},
                      Scan_case{"SphereWithoutACap", [] { return sampler::holed_sphere(20); }, true},
                      Scan_case{"KittenWithoutItsSoles", kitten_without_bottom, true},
                      Scan_case{"Hemisphere", [] { return sampler::sphere_above(0); }, false},
                      Scan_case{"Cap", [] { return sampler::sphere_above(0.5); }, false},
                      Scan_case{"Tube", sampler::tube, false}),
    [](const ::testing::TestParamInfo<Scan_case>& info) { return std::string(info.param.name); });

// Small and large terrains end too, under the default seed.
TEST(OpenScans, TerrainEndsAtEverySize)
{
  for (std::size_t count : {300, 2000, 20000})
  {
    Workdir dir;
    dir.write_input(sampler::to_xyz(sampler::sample(sampler::terrain(), count, 5)));
    const Outcome run = dir.run();
    ASSERT_EQ(run.status, 0) << count << ": " << describe(run);
    EXPECT_GT(boundary_edges(read_mesh(dir.output())), 0u) << count;
  }
}

// A unit sphere with `share` of its point count scattered uniformly in its
// box, with random normals.
std::string sphere_with_scatter(double share)
{
  const auto sphere = sampler::sample(sampler::sphere({0, 0, 0}, 1), 20000, 3);
  std::vector<sampler::Oriented_point> points = sphere;
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> coordinate(-1.1, 1.1);
  std::normal_distribution<double> direction(0, 1);
  for (std::size_t i = 0; i < std::size_t(share * double(sphere.size())); ++i)
  {
    const sampler::Vec3 position{coordinate(random), coordinate(random), coordinate(random)};
    const sampler::Vec3 normal{direction(random), direction(random), direction(random)};
    points.push_back({position, (1 / sampler::norm(normal)) * normal});
  }
  return sampler::to_xyz(points);
}

// Scattered points: the default run refuses, naming how many lie off the
// surface and the option; with --remove-outliers the sphere is meshed, all
// of it on the sphere, and the count is reported.
TEST(Outliers, RefusedByDefaultRemovedOnRequest)
{
  for (double share : {0.01, 0.005})
  {
    Workdir dir;
    dir.write_input(sphere_with_scatter(share));
    const Outcome refused = dir.run();
    EXPECT_EQ(refused.status, 1);
    std::smatch named;
    ASSERT_TRUE(std::regex_match(
        refused.error, named,
        std::regex("Error: ([0-9]+) points of data/kitten.xyz lie off its surface, with no "
                   "neighbours near them; run with --remove-outliers to drop them"
                   "(?: and ([0-9]+) more points? it finds isolated)?\n")))
        << refused.error;
    EXPECT_FALSE(fs::exists(dir.output()));

    const Outcome removed = dir.run({"--remove-outliers", "--verbose"});
    ASSERT_EQ(removed.status, 0) << describe(removed);
    std::smatch count;
    ASSERT_TRUE(std::regex_search(removed.error, count,
                                  std::regex("removing outliers \\.\\. ([0-9]+) points off the "
                                             "surface removed \\(took ")))
        << removed.error;
    // The line told how many the option drops: those it named, and the
    // ones their removal leaves isolated.
    EXPECT_EQ(std::stoul(count[1]),
              std::stoul(named[1]) + (named[2].matched ? std::stoul(named[2]) : 0))
        << refused.error << removed.error;
    // Most of the scatter, and nothing of the sphere's own 20,000.
    EXPECT_GE(std::stod(count[1]), 0.6 * share * 20000);
    EXPECT_LE(std::stod(count[1]), share * 20000);
    Mesh mesh = read_mesh(dir.output());
    EXPECT_TRUE(CGAL::is_closed(mesh));
    EXPECT_EQ(components(mesh), 1u);
    for (auto v : mesh.vertices())
      EXPECT_NEAR(std::sqrt((mesh.point(v) - CGAL::ORIGIN).squared_length()), 1, 0.02);
  }
}

// The option drops nothing from a clean scan: the mesh is the one the run
// without it gives under the same seed.
TEST(Outliers, CleanScanKeepsEveryPoint)
{
  Workdir dir;
  dir.write_input(sampler::to_xyz(sampler::sample(sampler::sphere({0, 0, 0}, 1), 3000, 4)));
  Options pinned;
  pinned.arguments = {"--remove-outliers", "--verbose", "-o", "with.off"};
  const Outcome with = dir.run(pinned);
  ASSERT_EQ(with.status, 0) << describe(with);
  EXPECT_NE(with.error.find("removing outliers .. 0 points off the surface removed"),
            std::string::npos)
      << with.error;
  pinned.arguments = {"-o", "without.off"};
  ASSERT_EQ(dir.run(pinned).status, 0);
  EXPECT_EQ(read_mesh(dir.root() / "with.off").number_of_vertices(),
            read_mesh(dir.root() / "without.off").number_of_vertices());
}

// An airborne scan of ground with tree crowns over it, positions only:
// 4,000 points of a terrain, and 1,000 strewn through the volume of five
// balls above it, as the laser meets leaves all through a crown.
std::string ground_and_crowns()
{
  std::string xyz;
  const auto add = [&xyz](double x, double y, double z) {
    xyz += std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + "\n";
  };
  for (const auto& p : sampler::sample(sampler::terrain(), 4000, 1))
    add(p.position.x, p.position.y, p.position.z);
  const double centres[5][2] = {{-0.5, -0.4}, {0.4, 0.3}, {0.5, -0.5}, {-0.3, 0.5}, {0, 0}};
  const double radius = 0.2, height = 0.6;
  std::mt19937_64 random(1);
  std::normal_distribution<double> direction(0, 1);
  std::uniform_real_distribution<double> uniform(0, 1);
  for (int i = 0; i < 1000; ++i)
  {
    const sampler::Vec3 d{direction(random), direction(random), direction(random)};
    const double r = radius * std::cbrt(uniform(random)) / sampler::norm(d);
    add(centres[i % 5][0] + r * d.x, centres[i % 5][1] + r * d.y, height + r * d.z);
  }
  return xyz;
}

// With the sky known, the fit closes a blob round each crown, whose
// underside the scanner never saw: no facet faces within 60 degrees of
// straight down, and the points stay covered.
TEST(OpenScans, CrownsSeenFromAboveHaveNoUnderside)
{
  Workdir dir;
  dir.write_input(ground_and_crowns());
  const Outcome run = dir.run({"--up"});
  ASSERT_EQ(run.status, 0) << describe(run);
  Mesh mesh = read_mesh(dir.output());
  double down = 0, area = 0;
  for (auto f : faces(mesh))
  {
    const double facet = PMP::face_area(f, mesh);
    area += facet;
    if (PMP::compute_face_normal(f, mesh).z() < -0.5)
      down += facet;
  }
  EXPECT_EQ(down / area, 0);
  std::vector<Point> data;
  std::istringstream lines(ground_and_crowns());
  for (double x, y, z; lines >> x >> y >> z;)
    data.emplace_back(x, y, z);
  const double spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(data, 6);
  EXPECT_GE((mesh_coverage::coverage<Kernel>(mesh, data, 3 * spacing).points_near_mesh), 0.98);
}

} // namespace
