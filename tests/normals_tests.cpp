// Points without normals, given --estimate-normals: the normals are estimated
// and oriented, and the mesh must be as good as the one exact normals give.

#include "harness.h"
#include "mesh_quality.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/OFF.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>

#include <random>

using namespace harness;

namespace {

typedef CGAL::Epick::Point_3 Point;
typedef CGAL::Surface_mesh<Point> Mesh;
namespace PMP = CGAL::Polygon_mesh_processing;
using surface_sampler::Oriented_point;
using surface_sampler::Vec3;

const char* const pinned_clock = "2024-01-01 00:00:00";

// The points as xyz text, without their normals, each moved by Gaussian
// noise of `noise` times the bounding box's diagonal.
std::string positions_of(const std::vector<Oriented_point>& points, double noise = 0)
{
  CGAL::Bbox_3 box;
  for (const auto& p : points)
    box += Point(p.position.x, p.position.y, p.position.z).bbox();
  const double diagonal =
      std::sqrt(CGAL::square(box.x_span()) + CGAL::square(box.y_span()) + CGAL::square(box.z_span()));
  std::mt19937_64 random(3);
  std::normal_distribution<double> offset(0, noise * diagonal);
  std::ostringstream text;
  text.precision(17);
  for (const auto& p : points)
  {
    const Vec3 q = noise > 0 ? p.position + Vec3{offset(random), offset(random), offset(random)}
                             : p.position;
    text << q.x << " " << q.y << " " << q.z << "\n";
  }
  return text.str();
}

Mesh read_closed_mesh(const fs::path& path)
{
  std::vector<Point> points;
  std::vector<std::vector<std::size_t>> polygons;
  Mesh mesh;
  EXPECT_TRUE(CGAL::IO::read_OFF(path.string(), points, polygons)) << path;
  EXPECT_TRUE(PMP::is_polygon_soup_a_polygon_mesh(polygons));
  PMP::polygon_soup_to_polygon_mesh(points, polygons, mesh);
  EXPECT_GT(mesh.number_of_faces(), 100u);
  EXPECT_EQ(boundary_edges(mesh), 0u);
  EXPECT_GE(smallest_angle(mesh), 20.0 - 1e-9);
  if (boundary_edges(mesh) == 0 && mesh.number_of_faces() > 0)
    EXPECT_TRUE(PMP::is_outward_oriented(mesh));
  return mesh;
}

// Mean distance of the mesh's vertices to the shape.
double mean_distance(const Mesh& mesh, const surface_sampler::Shape& shape)
{
  double sum = 0;
  for (auto v : mesh.vertices())
  {
    const Vec3 q{mesh.point(v).x(), mesh.point(v).y(), mesh.point(v).z()};
    sum += surface_sampler::norm(surface_sampler::project(shape, q).position - q);
  }
  return sum / mesh.number_of_vertices();
}

struct Shape_case
{
  const char* name;
  std::function<surface_sampler::Shape()> shape;
  std::size_t points;
};

void PrintTo(const Shape_case& shape, std::ostream* out) { *out << shape.name; }

class FromPositionsOnly : public ::testing::TestWithParam<Shape_case>
{
};

// Under the same seed, the mesh from estimated normals is closed, meets the
// angle bound, faces out, and lies as close to the shape as the mesh from
// its exact normals, within a fifth.
TEST_P(FromPositionsOnly, AsCloseAsExactNormals)
{
  const auto shape = GetParam().shape();
  const auto points = surface_sampler::sample(shape, GetParam().points, 5);
  Workdir dir;
  write_file(dir.root() / "exact.xyz", surface_sampler::to_xyz(points));
  write_file(dir.root() / "positions.xyz", positions_of(points));
  Options pinned;
  pinned.fixed_time = pinned_clock;
  const Outcome exact = dir.run({"exact.xyz", "-o", "exact.off"}, pinned);
  ASSERT_EQ(exact.status, 0) << describe(exact);
  const Outcome estimated = dir.run({"positions.xyz", "--estimate-normals", "-o", "estimated.off"}, pinned);
  ASSERT_EQ(estimated.status, 0) << describe(estimated);
  EXPECT_EQ(estimated.error, "");
  const double exact_distance = mean_distance(read_closed_mesh(dir.root() / "exact.off"), shape);
  const double estimated_distance =
      mean_distance(read_closed_mesh(dir.root() / "estimated.off"), shape);
  EXPECT_LE(estimated_distance, 1.2 * exact_distance);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FromPositionsOnly,
    ::testing::Values(Shape_case{"Sphere", [] { return surface_sampler::sphere({0, 0, 0}, 1); }, 5000},
                      Shape_case{"Torus", [] { return surface_sampler::torus({0, 0, 0}, 1, 0.4); },
                                 5000},
                      Shape_case{"Kitten", surface_sampler::kitten, 20000}),
    [](const ::testing::TestParamInfo<Shape_case>& info) { return std::string(info.param.name); });

// Noise of 0.3% of the diagonal on every point still gives one closed surface.
// A bumpy function leaves the mesher small holes now and then; on the cat these
// two clocks drew seeds that left 3 and 4 boundary edges, which must be closed.
TEST(EstimatedNormals, NoisyScanStillCloses)
{
  struct Noisy_case
  {
    surface_sampler::Shape shape;
    std::optional<std::string> fixed_time; // none: the live clock
  };
  for (const auto& noisy : {Noisy_case{surface_sampler::kitten(), "2024-01-01 00:00:16"},
                            Noisy_case{surface_sampler::kitten(), "2024-01-01 00:00:24"},
                            Noisy_case{surface_sampler::torus({0, 0, 0}, 1, 0.4), std::nullopt}})
  {
    Workdir dir;
    dir.write_input(positions_of(surface_sampler::sample(noisy.shape, 20000, 5), 0.003));
    Options options;
    options.fixed_time = noisy.fixed_time;
    const Outcome run = dir.run({"--estimate-normals"}, options);
    ASSERT_EQ(run.status, 0) << describe(run);
    read_closed_mesh(dir.output());
  }
}

// The file's own normals, here all pointing in, are replaced.
TEST(EstimatedNormals, InwardNormalsAreReplaced)
{
  auto points = surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 2000, 7);
  for (auto& p : points)
    p.normal = -1.0 * p.normal;
  Workdir dir;
  dir.write_input(surface_sampler::to_xyz(points));
  const Outcome run = dir.run({"--estimate-normals"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const Mesh mesh = read_closed_mesh(dir.output());
  for (auto v : mesh.vertices())
    EXPECT_NEAR(std::sqrt((mesh.point(v) - CGAL::ORIGIN).squared_length()), 1, 0.05);
}

// A small ball apart from the sphere: no neighbour links it to the oriented
// points, so its 300 points are left out and said to be.
TEST(EstimatedNormals, PointsTheOrientationCannotReachAreLeftOutAndCounted)
{
  const auto sphere = surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 2000, 7);
  const auto ball = surface_sampler::sample(surface_sampler::sphere({6, 0, 0}, 0.3), 300, 3);
  Workdir dir;
  dir.write_input(positions_of(sphere) + positions_of(ball));
  const Outcome run = dir.run({"--estimate-normals", "--verbose"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.error.find("estimating normals .. 300 points left out, which no oriented "
                           "neighbour reached (took "),
            std::string::npos)
      << run.error;
  const Mesh mesh = read_closed_mesh(dir.output());
  for (auto v : mesh.vertices())
    EXPECT_NEAR(std::sqrt((mesh.point(v) - CGAL::ORIGIN).squared_length()), 1, 0.05);
}

TEST(EstimatedNormals, WithoutTheOptionTheRunSaysHow)
{
  Workdir dir;
  dir.write_input(positions_of(surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 2000, 7)));
  const Outcome run = dir.run({"data/kitten.xyz", "-o", "mesh.ply"});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error,
            "Error: no normals in data/kitten.xyz; run with --estimate-normals to estimate them\n");
  EXPECT_TRUE(dir.files().empty());
}

TEST(EstimatedNormals, TooFewPointsForTheFit)
{
  Workdir dir;
  dir.write_input(positions_of(surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 10, 7)));
  const Outcome run = dir.run({"--estimate-normals", "--neighbours", "12"});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, "Error: too few points in data/kitten.xyz to estimate normals (10; "
                       "--neighbours 12 needs more than 12)\n");
  EXPECT_TRUE(dir.files().empty());
}

} // namespace
