// Every limit the program states, met just inside and just outside, through
// the built binary; and the advice its lines give, followed, meshes.

#include "harness.h"
#include "mesh_coverage.h"

#include <gtest/gtest.h>

#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/boost/graph/IO/OFF.h>
#include <CGAL/boost/graph/helpers.h>
#include <CGAL/compute_average_spacing.h>

#include <regex>

namespace {

using namespace harness;
namespace sampler = surface_sampler;

typedef CGAL::Simple_cartesian<double> Kernel;
typedef Kernel::Point_3 Point;
typedef CGAL::Surface_mesh<Point> Mesh;

// Oriented samples of a unit sphere; `with_normals` false keeps the
// positions only, as most scanners write them.
std::string sphere_of(std::size_t count, bool with_normals = true)
{
  const std::string xyz = sampler::to_xyz(sampler::sample(sampler::sphere({0, 0, 0}, 1), count, 7));
  if (with_normals)
    return xyz;
  std::string positions;
  for (const std::string& line : split_lines(xyz))
  {
    std::istringstream values(line);
    std::string x, y, z;
    values >> x >> y >> z;
    positions += x + " " + y + " " + z + "\n";
  }
  return positions;
}

// The mesh a run left at `path`, read with the library; empty when there is
// none or it does not read.
Mesh mesh_at(const fs::path& path)
{
  Mesh mesh;
  if (!CGAL::IO::read_OFF(path.string(), mesh))
    mesh.clear();
  return mesh;
}

// The share of `samples` within 3 of their average spacings of `mesh`.
double share_covered(const Mesh& mesh, const std::vector<sampler::Oriented_point>& samples)
{
  std::vector<Point> positions;
  for (const auto& p : samples)
    positions.emplace_back(p.position.x, p.position.y, p.position.z);
  const double spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(positions, 6);
  return mesh_coverage::coverage<Kernel>(mesh, positions, 3 * spacing).points_near_mesh;
}

// Every run here names its mesh: the default name follows the bounds.
const std::string mesh_name = "mesh.off";

std::vector<std::string> naming_the_mesh(std::vector<std::string> arguments)
{
  arguments.insert(arguments.end(), {"-o", mesh_name});
  return arguments;
}

// A run that succeeded: status 0, nothing said, and a mesh of faces in the
// file it was given, the only file it left.
void expect_meshed(const Workdir& dir, const Outcome& run, const std::string& output = mesh_name)
{
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(dir.files(), std::set<std::string>{output});
  EXPECT_GT(mesh_at(dir.root() / output).number_of_faces(), 0u);
}

// --- Values of the command line, and the fewest points ---------------------

// A value inside its range is taken and the run goes on to mesh; one outside
// is refused with its line: a value of the command line before anything is
// read (status 2), a point count once the points are (status 1).
struct Limit_case
{
  const char* name;
  std::size_t points;
  bool with_normals;
  std::vector<std::string> arguments;
  std::string refusal; // empty where the run meshes
  int refused_status = 2;
};

void PrintTo(const Limit_case& c, std::ostream* out) { *out << c.name; }

class Limits_at : public ::testing::TestWithParam<Limit_case>
{
};

TEST_P(Limits_at, InsideMeshesOutsideRefused)
{
  const Limit_case& row = GetParam();
  Workdir dir;
  dir.write_input(sphere_of(row.points, row.with_normals));
  const Outcome run = dir.run(naming_the_mesh(row.arguments));
  if (row.refusal.empty())
    expect_meshed(dir, run);
  else
  {
    EXPECT_EQ(run.status, row.refused_status) << describe(run);
    EXPECT_EQ(run.error, "Error: " + row.refusal + "\n");
    EXPECT_TRUE(dir.files().empty());
  }
}

std::string name_of(const ::testing::TestParamInfo<Limit_case>& info)
{
  return info.param.name;
}

const std::string angle_range = "--angle must be above 0 and at most 30 degrees (got ";
const std::string angle_reason = "); above 30 the refinement may never end";
const std::string neighbours_range = "--neighbours must be between 6 and 1000 (got ";
const std::string threads_range = "--threads must be a whole number from 1 to 1024 (got ";

INSTANTIATE_TEST_SUITE_P(
    Values, Limits_at,
    ::testing::Values(
        Limit_case{"AngleThirty", 500, true, {"--angle", "30"}, ""},
        Limit_case{"AngleJustAboveThirty", 500, true, {"--angle", "30.000001"},
                   angle_range + "30.000001" + angle_reason},
        Limit_case{"AngleTiny", 500, true, {"--angle", "1e-06"}, ""},
        Limit_case{"AngleNegative", 500, true, {"--angle", "-1e-06"},
                   angle_range + "-1e-06" + angle_reason},
        Limit_case{"FewestNeighbours", 300, false, {"--estimate-normals", "--neighbours", "6"}, ""},
        Limit_case{"MostNeighbours", 1001, false, {"--estimate-normals", "--neighbours", "1000"}, ""},
        Limit_case{"NeighboursJustAboveMost", 1001, false,
                   {"--estimate-normals", "--neighbours", "1001"}, neighbours_range + "1001)"},
        Limit_case{"SpacingGiven", 500, true, {"--spacing", "0.3"}, ""},
        Limit_case{"SpacingZero", 500, true, {"--spacing", "0"}, "--spacing must be a length above 0 (got 0)"},
        Limit_case{"SpacingJustPastLargest", 500, true, {"--spacing", "1.000001e30"},
                   "--spacing must be a length above 0 and at most 1e+30 (got 1.000001e+30)"},
        Limit_case{"OneThread", 500, true, {"--threads", "1"}, ""},
        Limit_case{"MostThreads", 500, true, {"--threads", "1024"}, ""},
        Limit_case{"ThreadsZero", 500, true, {"--threads", "0"}, threads_range + "0)"},
        Limit_case{"ThreadsJustAboveMost", 500, true, {"--threads", "1025"}, threads_range + "1025)"},
        Limit_case{"ThreadsNegative", 500, true, {"--threads", "-1"}, threads_range + "-1)"},
        Limit_case{"ThreadsAFraction", 500, true, {"--threads", "1.5"}, threads_range + "1.5)"},
        Limit_case{"ThreadsNotANumber", 500, true, {"--threads", "abc"}, threads_range + "abc)"},
        Limit_case{"ThreadsPast32Bits", 500, true, {"--threads", "1099511627776"},
                   threads_range + "1099511627776)"}),
    name_of);

// --spacing states the unit of the bounds, in place of the points' own
// average spacing: four times the spacing gives facets four times as large, so far
// fewer vertices, and the largest spacing is taken by the command line.
TEST(Spacing, SetsTheBoundsUnit)
{
  Workdir dir;
  dir.write_input(sphere_of(2000, true));
  std::vector<std::size_t> vertices;
  for (const char* spacing : {"0.05", "0.2"})
  {
    const Outcome run = dir.run(naming_the_mesh({"--spacing", spacing}));
    expect_meshed(dir, run);
    vertices.push_back(mesh_at(dir.root() / mesh_name).number_of_vertices());
  }
  EXPECT_LT(2 * vertices[1], vertices[0]) << vertices[0] << " against " << vertices[1];
  const Outcome largest = dir.run(naming_the_mesh({"--spacing", "1e30"}));
  EXPECT_NE(largest.status, 2) << describe(largest);
  EXPECT_EQ(largest.error.find("--spacing"), std::string::npos) << largest.error;
}

// The fewest points a reconstruction takes, and the fewest that normals are
// estimated from: more than the neighbours each is fitted to, 18 by default.
const std::string too_few_to_estimate = "too few points in data/kitten.xyz to estimate normals (";

INSTANTIATE_TEST_SUITE_P(
    Counts, Limits_at,
    ::testing::Values(
        Limit_case{"TenPoints", 10, true, {}, ""},
        Limit_case{"NinePoints", 9, true, {},
                   "too few points in data/kitten.xyz (9); the reconstruction needs at least 10", 1},
        Limit_case{"MoreThanTheDefaultNeighbours", 19, false, {"--estimate-normals"}, ""},
        Limit_case{"AsManyAsTheDefaultNeighbours", 18, false, {"--estimate-normals"},
                   too_few_to_estimate + "18; --neighbours 18 needs more than 18)", 1},
        Limit_case{"AsManyAsTheMostNeighbours", 1000, false,
                   {"--estimate-normals", "--neighbours", "1000"},
                   too_few_to_estimate + "1000; --neighbours 1000 needs more than 1000)", 1}),
    name_of);

// --- Advice, followed ------------------------------------------------------------

// Too few points for the neighbours asked: the line names the option, and
// fewer neighbours than points mesh them.
TEST(Advice, FewerNeighboursThanPointsMesh)
{
  Workdir dir;
  dir.write_input(sphere_of(40, false));
  const Outcome refused = dir.run(naming_the_mesh({"--estimate-normals", "--neighbours", "40"}));
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_EQ(refused.error,
            "Error: " + too_few_to_estimate + "40; --neighbours 40 needs more than 40)\n");
  EXPECT_TRUE(dir.files().empty());

  const Outcome followed = dir.run(naming_the_mesh({"--estimate-normals", "--neighbours", "39"}));
  expect_meshed(dir, followed);
}


// The points' size: the span of their bulk between 1e-10 and 1e+30. A
// sphere just above the smallest meshes; just outside either end it is
// refused with the range.
struct Scale_case
{
  const char* name;
  double radius;
  bool accepted;
};

void PrintTo(const Scale_case& c, std::ostream* out) { *out << c.name; }

class Sizes : public ::testing::TestWithParam<Scale_case>
{
};

TEST_P(Sizes, MeshedInsideRefusedOutside)
{
  const Scale_case& row = GetParam();
  Workdir dir;
  dir.write_input(sampler::to_xyz(
      sampler::sample(sampler::sphere({0, 0, 0}, row.radius), 300, 7)));
  const Outcome run = dir.run(naming_the_mesh({}));
  if (row.accepted)
  {
    expect_meshed(dir, run);
    return;
  }
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_TRUE(std::regex_match(run.error,
                               std::regex("Error: the points of data/kitten.xyz span [0-9.e+-]+; "
                                          "scale them to a size between 1e-10 and 1e\\+30\n")))
      << run.error;
  EXPECT_TRUE(dir.files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Sizes,
    ::testing::Values(Scale_case{"JustAboveTheSmallest", 0.55e-10, true},
                      Scale_case{"JustBelowTheSmallest", 0.45e-10, false},
                      Scale_case{"JustAboveTheLargest", 0.55e30, false}),
    [](const ::testing::TestParamInfo<Scale_case>& info) { return std::string(info.param.name); });

// --- The vertex limit ------------------------------------------------------------

// An open scan's mesh may grow to twice its points, or 10,000 vertices if
// more; a terrain of 5,100 points at a twentieth of a spacing, in a shell
// two spacings thick, grows past that, and is stopped with the line, which
// says to raise --distance or --radius: done, the terrain meshes, open as
// it was scanned.
TEST(VertexLimit, PastItStoppedAndRaisedRadiusMeshes)
{
  constexpr std::size_t points = 5100;
  Workdir dir;
  dir.write_input(sampler::to_xyz(sampler::sample(sampler::shape_named("terrain"), points, 7)));
  const Outcome stopped = dir.run(naming_the_mesh({"--distance", "0.05", "--radius", "2"}));
  EXPECT_EQ(stopped.status, 1) << describe(stopped);
  EXPECT_EQ(stopped.error, "Error: the mesh of data/kitten.xyz grew past " +
                               std::to_string(2 * points) +
                               " vertices without settling; its normals may disagree with each "
                               "other (try --estimate-normals), or raise --distance or --radius\n");
  EXPECT_TRUE(dir.files().empty());

  const Outcome followed = dir.run(naming_the_mesh({"--distance", "0.05", "--radius", "5"}));
  expect_meshed(dir, followed);
  const Mesh mesh = mesh_at(dir.root() / mesh_name);
  EXPECT_FALSE(CGAL::is_closed(mesh));
  EXPECT_LT(mesh.number_of_vertices(), 2 * points);
}


// --- Advice of the mesher, followed ------------------------------------------------

// A torus of 40 points, facets allowed a million spacings from it: the
// mesher finds no facet near the points, and says to lower --radius; at one
// spacing the torus meshes, closed. Under the default seed, and one where
// the mesher, finding nothing, kept trying the same places without end (the
// clock's, 2024-01-01 00:01:03, when the clock seeded the mesher).
TEST(Advice, EmptyMeshLowerRadiusMeshes)
{
  for (const char* seed : {"0", "1704067263"})
  {
    SCOPED_TRACE(std::string("seed ") + seed);
    Workdir dir;
    dir.write_input(sampler::to_xyz(sampler::sample(sampler::shape_named("torus"), 40, 1)));
    const Outcome empty = dir.run(naming_the_mesh({"--distance", "1e6", "--seed", seed}));
    EXPECT_EQ(empty.status, 1) << describe(empty);
    EXPECT_EQ(empty.error, "Error: the mesh of data/kitten.xyz came out empty; lower --radius, or "
                           "give the file more points\n");
    EXPECT_TRUE(dir.files().empty());

    const Outcome followed =
        dir.run(naming_the_mesh({"--distance", "1e6", "--radius", "1", "--seed", seed}));
    expect_meshed(dir, followed);
    EXPECT_TRUE(CGAL::is_closed(mesh_at(dir.root() / mesh_name)));
  }
}

// A shallow disc of 5,100 points at the finest radius: the function folds
// into small blobs near the points, which the mesher would return in place
// of the disc. A mesh that most points lie away from is refused, with the
// line saying to raise --radius to the default: there the disc meshes,
// open, and covers its points; so it does at 5 spacings.
TEST(Advice, MeshAwayFromThePointsRaiseRadiusMeshes)
{
  const auto disc = sampler::sample(sampler::shape_named("disc"), 5100, 7);
  Workdir dir;
  dir.write_input(sampler::to_xyz(disc));
  const Outcome refused = dir.run(naming_the_mesh({"--radius", "0.5"}));
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_TRUE(std::regex_match(
      refused.error,
      std::regex("Error: the mesh of data/kitten.xyz reaches only [0-9]+% of its points, too few "
                 "to be their surface; raise --radius to 30 \\(the default\\) or more, or, where the "
                 "normals disagree with each other, run with --estimate-normals\n")))
      << refused.error;
  EXPECT_TRUE(dir.files().empty());

  for (const char* radius : {"30", "5"})
  {
    SCOPED_TRACE(std::string("--radius ") + radius);
    const Outcome followed = dir.run(naming_the_mesh({"--radius", radius}));
    expect_meshed(dir, followed);
    const Mesh mesh = mesh_at(dir.root() / mesh_name);
    EXPECT_FALSE(CGAL::is_closed(mesh));
    EXPECT_GE(share_covered(mesh, disc), 0.9);
  }
}

// Both bounds at a million spacings on the same torus: the mesher's own
// start finds no facet, and it once kept trying the same places until the
// stall was called, with advice about normals that were right all along.
// It starts again from the points instead, and meshes them: closed, every
// point near the mesh.
TEST(Advice, CoarsestBoundsMeshFromThePoints)
{
  const auto torus = sampler::sample(sampler::shape_named("torus"), 40, 7);
  // Under several seeds: under some of them the library's mesher fails one
  // of its own checks on these points (it did under the clock's seed at
  // 2024-01-01 00:00:02, 1704067202), and the mesh is made again from
  // another start.
  for (const char* seed : {"1704067200", "1704067201", "1704067202", "1704067203", "1704067204",
                           "1704067205"})
  {
    SCOPED_TRACE(std::string("seed ") + seed);
    Workdir dir;
    dir.write_input(sampler::to_xyz(torus));
    const Outcome run = dir.run(naming_the_mesh({"--radius", "1e6", "--distance", "1e6", "--seed", seed}));
    expect_meshed(dir, run);
    const Mesh mesh = mesh_at(dir.root() / mesh_name);
    EXPECT_TRUE(CGAL::is_closed(mesh));
    EXPECT_GE(share_covered(mesh, torus), 0.99);
  }
}

} // namespace
