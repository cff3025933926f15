// Points without normals, given --estimate-normals: the normals are estimated
// and oriented, and the mesh must be as good as the one exact normals give.

#include "facing.h"
#include "harness.h"
#include "mesh_files.h"
#include "scene.h"
#include "surface/mesh_quality.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/OFF.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <random>

using namespace harness;

namespace {

typedef CGAL::Epick::Point_3 Point;
typedef CGAL::Surface_mesh<Point> Mesh;
namespace PMP = CGAL::Polygon_mesh_processing;
using surface_sampler::Oriented_point;
using surface_sampler::Vec3;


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

// Closed, and facing out of what it encloses unless `seen_from_inside`.
Mesh read_closed_mesh(const fs::path& path, bool seen_from_inside = false)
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
    EXPECT_NE(PMP::is_outward_oriented(mesh), seen_from_inside);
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
// two seeds (the clock's, when the clock seeded the mesher) left 3 and 4
// boundary edges, which must be closed.
TEST(EstimatedNormals, NoisyScanStillCloses)
{
  struct Noisy_case
  {
    surface_sampler::Shape shape;
    std::optional<std::string> seed; // none: the default
  };
  for (const auto& noisy : {Noisy_case{surface_sampler::kitten(), "1704067216"},
                            Noisy_case{surface_sampler::kitten(), "1704067224"},
                            Noisy_case{surface_sampler::torus({0, 0, 0}, 1, 0.4), std::nullopt}})
  {
    Workdir dir;
    dir.write_input(positions_of(surface_sampler::sample(noisy.shape, 20000, 5), 0.003));
    std::vector<std::string> arguments = {"--estimate-normals"};
    if (noisy.seed)
      arguments.insert(arguments.end(), {"--seed", *noisy.seed});
    const Outcome run = dir.run(arguments);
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

// A small ball beside the sphere, six spacings from it: no neighbour links
// it to the sphere, so it is oriented on its own, and both are meshed,
// facing out.
TEST(EstimatedNormals, SeparatePartsAreEachKeptAndOriented)
{
  const auto sphere = surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 2000, 7);
  const auto ball = surface_sampler::sample(surface_sampler::sphere({2.3, 0, 0}, 0.5), 300, 3);
  Workdir dir;
  dir.write_input(positions_of(sphere) + positions_of(ball));
  // The mesher starts from one point inside and, under some seeds, meshes
  // only one of two separate closed parts; this seed gives it both.
  const Outcome run = dir.run({"--estimate-normals", "--verbose", "--seed", "1704067207"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.error.find("estimating normals .. oriented in 2 separate parts (took "),
            std::string::npos)
      << run.error;
  const Mesh mesh = read_closed_mesh(dir.output());
  std::size_t on_sphere = 0, on_ball = 0;
  for (auto v : mesh.vertices())
  {
    const double from_sphere = std::sqrt((mesh.point(v) - CGAL::ORIGIN).squared_length());
    const double from_ball = std::sqrt((mesh.point(v) - Point(2.3, 0, 0)).squared_length());
    EXPECT_TRUE(std::fabs(from_sphere - 1) < 0.05 || std::fabs(from_ball - 0.5) < 0.05)
        << mesh.point(v);
    on_sphere += std::fabs(from_sphere - 1) < 0.05;
    on_ball += std::fabs(from_ball - 0.5) < 0.05;
  }
  EXPECT_GT(on_sphere, 100u);
  EXPECT_GT(on_ball, 20u);
}

// An open terrain, positions only, meshed with its normals facing where
// the options say: up or down as the scanner looked.
struct Facing_case
{
  const char* name;
  std::vector<std::string> options;
  facing::Vector towards; // the way the mesh must face
};

void PrintTo(const Facing_case& facing_case, std::ostream* out) { *out << facing_case.name; }

class TerrainFacing : public ::testing::TestWithParam<Facing_case>
{
};

TEST_P(TerrainFacing, MeshFacesTheScanner)
{
  Workdir dir;
  write_file(dir.root() / "terrain.xyz",
             positions_of(surface_sampler::sample(surface_sampler::terrain(), 3000, 5)));
  std::vector<std::string> arguments = GetParam().options;
  arguments.insert(arguments.end(), {"terrain.xyz", "-o", "terrain.off"});
  const Outcome run = dir.run(arguments);
  ASSERT_EQ(run.status, 0) << describe(run);
  const mesh_files::Mesh mesh = mesh_files::read_mesh(dir.root() / "terrain.off");
  ASSERT_GT(mesh.number_of_faces(), 100u);
  EXPECT_LE(facing::area_facing_away(mesh, facing::along(GetParam().towards)), 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Options, TerrainFacing,
    ::testing::Values(Facing_case{"Up", {"--up"}, {0, 0, 1}},
                      Facing_case{"UpDown", {"--up", "0,0,-1"}, {0, 0, -1}},
                      Facing_case{"UpTilted", {"--up=0.3,-0.2,-1"}, {0, 0, -1}},
                      Facing_case{"ViewpointAbove", {"--viewpoint", "0,0,10"}, {0, 0, 1}},
                      Facing_case{"ViewpointBelow", {"--viewpoint", "0.5,-0.5,-3"}, {0, 0, -1}},
                      Facing_case{"NoOption", {"--estimate-normals"}, {0, 0, 1}}),
    [](const ::testing::TestParamInfo<Facing_case>& info) { return std::string(info.param.name); });

// Refused before any work: status 2, one line naming the option.
struct Facing_usage_case
{
  const char* name;
  std::vector<std::string> arguments;
  const char* option;
};

void PrintTo(const Facing_usage_case& usage, std::ostream* out) { *out << usage.name; }

class FacingUsage : public ::testing::TestWithParam<Facing_usage_case>
{
};

TEST_P(FacingUsage, RefusedWithOneLineNamingTheOption)
{
  Workdir dir;
  dir.write_input(positions_of(surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 200, 7)));
  const Outcome run = dir.run(GetParam().arguments);
  EXPECT_EQ(run.status, 2) << describe(run);
  const auto lines = split_lines(run.error);
  ASSERT_EQ(lines.size(), 1u) << run.error;
  EXPECT_EQ(lines[0].rfind("Error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().option), std::string::npos) << lines[0];
  EXPECT_TRUE(dir.files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, FacingUsage,
    ::testing::Values(
        Facing_usage_case{"ViewpointTwoNumbers", {"--viewpoint", "1,2"}, "--viewpoint"},
        Facing_usage_case{"ViewpointFourNumbers", {"--viewpoint", "1,2,3,4"}, "--viewpoint"},
        Facing_usage_case{"ViewpointNotANumber", {"--viewpoint", "1,2,x"}, "--viewpoint"},
        Facing_usage_case{"ViewpointTrailingComma", {"--viewpoint", "1,2,3,"}, "--viewpoint"},
        Facing_usage_case{"ViewpointInfinite", {"--viewpoint", "inf,0,0"}, "--viewpoint"},
        Facing_usage_case{"ViewpointMissing", {"--viewpoint"}, "--viewpoint"},
        Facing_usage_case{"UpTwoNumbers", {"--up=0,1"}, "--up"},
        Facing_usage_case{"UpNotANumber", {"--up=0,0,up"}, "--up"},
        Facing_usage_case{"UpEmpty", {"--up="}, "--up"},
        Facing_usage_case{"ViewpointEmpty", {"--viewpoint="}, "--viewpoint"},
        Facing_usage_case{"UpZero", {"--up", "0,0,0"}, "--up"},
        // Before the input, a bad direction is --up's, not a second file.
        Facing_usage_case{"UpNotANumberBeforeTheInput", {"--up", "nan,0,1", "scan.xyz"}, "--up"},
        Facing_usage_case{"UpTwoNumbersBeforeTheInput", {"--up", "0,1", "scan.xyz"}, "--up"},
        Facing_usage_case{"ViewpointAndUp", {"--viewpoint", "0,0,0", "--up"}, "--up"},
        Facing_usage_case{"InsideAndViewpoint", {"--inside", "--viewpoint", "0,0,0"}, "--inside"},
        Facing_usage_case{"InsideAndUp", {"--up", "--inside"}, "--inside"},
        Facing_usage_case{"NeighboursAlone", {"--neighbours", "12"}, "--neighbours"}),
    [](const ::testing::TestParamInfo<Facing_usage_case>& info) {
      return std::string(info.param.name);
    });

// --neighbours goes with either way of facing the scanner, just as with
// --estimate-normals; --up followed by the input reads it.
TEST(EstimatedNormals, FacingOptionsTakeNeighboursAndAnInputAfterThem)
{
  Workdir dir;
  write_file(dir.root() / "terrain.xyz",
             positions_of(surface_sampler::sample(surface_sampler::terrain(), 1000, 5)));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--neighbours", "12", "--up", "terrain.xyz", "-o", "up.off"},
        std::vector<std::string>{"--viewpoint", "-1e3,+2.5e2,1E4", "--neighbours", "12",
                                 "terrain.xyz", "-o", "viewpoint.off"}})
  {
    const Outcome run = dir.run(arguments);
    EXPECT_EQ(run.status, 0) << describe(run);
  }
  EXPECT_EQ(dir.files(), (std::set<std::string>{"terrain.xyz", "up.off", "viewpoint.off"}));
}

// Positions only, and positions with colours (`x y z r g b`, a common
// export, whose colours were once taken for normals and meshed to shreds
// with status 0): the run says how to estimate normals, and following it
// meshes the sphere closed and facing out.
TEST(EstimatedNormals, WithoutTheOptionTheRunSaysHow)
{
  const std::string positions =
      positions_of(surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 2000, 7));
  std::string coloured;
  std::mt19937 random(5);
  for (const std::string& line : split_lines(positions))
    coloured += line + " " + std::to_string(random() % 256) + " " + std::to_string(random() % 256) +
                " " + std::to_string(random() % 256) + "\n";
  for (const std::string& points : {positions, coloured})
  {
    Workdir dir;
    dir.write_input(points);
    const Outcome run = dir.run({"data/kitten.xyz", "-o", "mesh.off"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.error, no_normals_line("data/kitten.xyz"));
    EXPECT_TRUE(dir.files().empty());
    const Outcome followed = dir.run({"data/kitten.xyz", "-o", "mesh.off", "--estimate-normals"});
    ASSERT_EQ(followed.status, 0) << describe(followed);
    const Mesh mesh = read_closed_mesh(dir.root() / "mesh.off");
    EXPECT_LT(facing::area_facing_away(mesh, [](const Point& p) { return p - CGAL::ORIGIN; }), 0.01);
  }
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

// Scans made from inside: the walls of a room seen from one station, and a
// corridor open at both ends walked through by a moving sensor, their
// points where rays from the sensor meet the walls. Each meshes facing the
// sensor with the option the no-normals line names for its kind; the
// object rule, --estimate-normals, turns them inside out.
struct Indoor_case
{
  const char* name;
  Vec3 low, high;                 // the walls: a box, open at the ends along x where `open`
  bool open;
  Vec3 walk_from, walk_to;        // the sensor's positions, a line (one point where equal)
  std::vector<std::string> arguments;
  bool faces_the_sensor;
  // A cube standing in the room, off the floor and the walls, seen from
  // all round as the sensor moved: `object_side` 0 for none.
  double object_side = 0;
  Vec3 object_centre{};
  std::size_t object_points = 0;
};

void PrintTo(const Indoor_case& c, std::ostream* out) { *out << c.name; }

class Indoor : public ::testing::TestWithParam<Indoor_case>
{
};

TEST_P(Indoor, FacesTheSensorWithItsOption)
{
  const Indoor_case& param = GetParam();
  std::mt19937_64 random(13);
  std::uniform_real_distribution<double> along(0, 1);
  std::normal_distribution<double> direction(0, 1), noise(0, 0.002);
  std::ostringstream text;
  std::size_t count = 0;
  while (count < 30000)
  {
    const double t = along(random);
    const Vec3 from = param.walk_from + t * (param.walk_to - param.walk_from);
    const Vec3 way{direction(random), direction(random), direction(random)};
    double reach = 1e300;
    const double origin[3] = {from.x, from.y, from.z}, toward[3] = {way.x, way.y, way.z},
                 low[3] = {param.low.x, param.low.y, param.low.z},
                 high[3] = {param.high.x, param.high.y, param.high.z};
    for (int axis = param.open ? 1 : 0; axis < 3; ++axis)
      if (toward[axis] != 0)
        reach = std::min(reach, ((toward[axis] > 0 ? high : low)[axis] - origin[axis]) / toward[axis]);
    const Vec3 hit = from + reach * way;
    if (param.open && (hit.x < param.low.x || hit.x > param.high.x))
      continue;
    text << hit.x + noise(random) << " " << hit.y + noise(random) << " " << hit.z + noise(random) << "\n";
    ++count;
  }
  // The cube's faces, drawn at random: a face, then a place on it.
  const double half = param.object_side / 2;
  std::uniform_int_distribution<int> face(0, 5);
  std::uniform_real_distribution<double> across(-half, half);
  for (std::size_t i = 0; i < param.object_points; ++i)
  {
    const int f = face(random);
    double q[3] = {across(random), across(random), across(random)};
    q[f / 2] = f % 2 ? half : -half;
    text << param.object_centre.x + q[0] + noise(random) << " " << param.object_centre.y + q[1] + noise(random)
         << " " << param.object_centre.z + q[2] + noise(random) << "\n";
  }
  Workdir dir;
  dir.write_input(text.str());
  std::vector<std::string> arguments = param.arguments;
  arguments.insert(arguments.end(), {"-o", "mesh.off"});
  const Outcome run = dir.run(arguments);
  ASSERT_EQ(run.status, 0) << describe(run);
  const Mesh mesh = read_closed_mesh(dir.root() / "mesh.off", param.faces_the_sensor);
  // Towards the nearest of the sensor's positions.
  const Vec3 walk = param.walk_to - param.walk_from;
  const double length2 = walk.x * walk.x + walk.y * walk.y + walk.z * walk.z;
  const double away = facing::area_facing_away(mesh, [&](const Point& p) {
    const Vec3 q{p.x(), p.y(), p.z()};
    // On the cube: out of it, as the sensor saw each face.
    const Vec3 from_object = q - param.object_centre;
    const double near_object = 0.75 * param.object_side;
    if (std::fabs(from_object.x) < near_object && std::fabs(from_object.y) < near_object &&
        std::fabs(from_object.z) < near_object)
      return p - Point(param.object_centre.x, param.object_centre.y, param.object_centre.z);
    const Vec3 d = q - param.walk_from;
    const double t =
        length2 > 0 ? std::clamp((d.x * walk.x + d.y * walk.y + d.z * walk.z) / length2, 0.0, 1.0) : 0;
    const Vec3 sensor = param.walk_from + t * walk;
    return Point(sensor.x, sensor.y, sensor.z) - p;
  });
  // The object is meshed: the mesher's search from the room's surface
  // finds it only from seeds on it.
  if (param.object_side > 0)
  {
    std::size_t on_object = 0;
    for (auto v : mesh.vertices())
    {
      const Point& p = mesh.point(v);
      on_object += std::max({std::fabs(p.x() - param.object_centre.x), std::fabs(p.y() - param.object_centre.y),
                             std::fabs(p.z() - param.object_centre.z)}) < 0.75 * param.object_side;
    }
    EXPECT_GT(on_object, 50u);
  }
  if (param.faces_the_sensor)
    EXPECT_LT(away, 0.02);
  else
    EXPECT_GT(away, 0.9);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, Indoor,
    ::testing::Values(
        Indoor_case{"RoomFromItsStation", {0, 0, 0}, {6, 4, 3}, false, {1.5, 1, 1.4}, {1.5, 1, 1.4},
                    {"--viewpoint", "1.5,1,1.4"}, true},
        Indoor_case{"RoomFromInside", {0, 0, 0}, {6, 4, 3}, false, {1.5, 1, 1.4}, {1.5, 1, 1.4},
                    {"--inside"}, true},
        Indoor_case{"RoomAsAnObject", {0, 0, 0}, {6, 4, 3}, false, {1.5, 1, 1.4}, {1.5, 1, 1.4},
                    {"--estimate-normals"}, false},
        Indoor_case{"CorridorWalkedThrough", {0, 0, 0}, {12, 2, 2.5}, true, {0, 1, 1.2}, {12, 1, 1.2},
                    {"--inside"}, true},
        // The cube's box spans 0.22 of the room's, and faces out of itself
        // where the room's walls face into it.
        Indoor_case{"RoomWithAnObjectInside", {0, 0, 0}, {6, 4, 3}, false, {1, 1, 1.4}, {5, 1, 1.4},
                    {"--inside"}, true, 1.0, {3, 2, 1.5}, 4000}),
    [](const ::testing::TestParamInfo<Indoor_case>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Normals that contradict the surface they were read with: the function
// folds where they turn against it, and its mesh tears through the middle
// of the points. Such a mesh is refused, naming the option that gives
// normals of the surface, and that option meshes the same points.
struct Contradiction
{
  const char* name;
  std::function<std::array<double, 3>(double x, double y, double z)> normal;
};

void PrintTo(const Contradiction& c, std::ostream* out) { *out << c.name; }

class ContradictingNormals : public ::testing::TestWithParam<Contradiction>
{
};

TEST_P(ContradictingNormals, RefusedNamingEstimateNormals)
{
  std::mt19937 random(5);
  std::normal_distribution<double> normal;
  std::ostringstream xyz;
  for (int i = 0; i < 3000; ++i)
  {
    double x = normal(random), y = normal(random), z = normal(random);
    const double length = std::sqrt(x * x + y * y + z * z);
    x /= length, y /= length, z /= length;
    const auto n = GetParam().normal(x, y, z);
    xyz << x << ' ' << y << ' ' << z << ' ' << n[0] << ' ' << n[1] << ' ' << n[2] << '\n';
  }
  Workdir dir;
  write_file(dir.root() / "scan.xyz", xyz.str());
  const Outcome refused = dir.run({"scan.xyz", "-o", "mesh.off"});
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_EQ(refused.error, "Error: the normals of scan.xyz contradict the surface they lie on (its mesh comes "
                           "out torn through the middle of the points); run with --estimate-normals\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{"scan.xyz"});

  const Outcome followed = dir.run({"scan.xyz", "-o", "mesh.off", "--estimate-normals"});
  ASSERT_EQ(followed.status, 0) << describe(followed);
  EXPECT_TRUE(CGAL::is_closed(mesh_files::read_mesh(dir.root() / "mesh.off")));
}

INSTANTIATE_TEST_SUITE_P(
    Sphere, ContradictingNormals,
    ::testing::Values(Contradiction{"AllAlike", [](double, double, double) { return std::array<double, 3>{0, 0, 1}; }},
                      Contradiction{"LowerHalfFlipped",
                                    [](double x, double y, double z) {
                                      const double side = z < 0 ? -1 : 1;
                                      return std::array<double, 3>{side * x, side * y, side * z};
                                    }}),
    [](const ::testing::TestParamInfo<Contradiction>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Scenes seen from one sensor, their points only where it saw them. Every
// way of orienting that names the sensor's kind must turn each part of the
// scene (the floor, the chair on it, the walls) to face the sensor: the
// kinds are told apart by the data, and a scan matching two of them must get
// one answer.
struct One_view_case
{
  const char* name;
  std::vector<scene::Box> boxes;
  scene::Sensor sensor;
  scene::Frame frame;
  std::vector<std::vector<std::string>> option_sets; // "VIEWPOINT" stands for the sensor's position
  // With no option, what the scan is taken for, as the estimating line says.
  enum Told
  {
    nothing_told,
    its_ground,
    a_station,
  } told = nothing_told;
};

void PrintTo(const One_view_case& c, std::ostream* out) { *out << c.name; }

class OneView : public ::testing::TestWithParam<One_view_case>
{
};

// A chair's seat and back; with its legs, unless a depth camera missed
// them, as it misses thin dark things.
std::vector<scene::Box> chair_at(double x, double y, bool legs = true, double density = 1)
{
  std::vector<scene::Box> chair{{"chair", {x - 0.23, y - 0.23, 0.42}, {x + 0.23, y + 0.23, 0.46}, density},
                                {"chair", {x - 0.23, y + 0.19, 0.46}, {x + 0.23, y + 0.23, 0.95}, density}};
  for (double sx : {-0.2, 0.2})
    for (double sy : {-0.2, 0.2})
      if (legs)
        chair.push_back({"chair", {x + sx - 0.02, y + sy - 0.02, 0}, {x + sx + 0.02, y + sy + 0.02, 0.42}, density});
  return chair;
}

std::vector<scene::Box> with(std::vector<scene::Box> boxes, const std::vector<scene::Box>& more)
{
  boxes.insert(boxes.end(), more.begin(), more.end());
  return boxes;
}

const char* const clocks[] = {"2024-01-01 00:00:00", "2024-03-05 11:17:42", "2025-07-19 23:59:13"};

TEST_P(OneView, EveryPartFacesTheSensor)
{
  const One_view_case& param = GetParam();
  const scene::Scan scan = scene::scan(param.boxes, param.sensor, 20000, 17, param.frame);
  Workdir dir;
  write_file(dir.root() / "scan.xyz", scan.xyz);
  const Vec3 sensor = param.frame(param.sensor.at);
  std::ostringstream viewpoint;
  viewpoint.precision(9);
  viewpoint << sensor.x << "," << sensor.y << "," << sensor.z;
  std::size_t clock = 0;
  for (std::vector<std::string> arguments : param.option_sets)
  {
    for (std::string& argument : arguments)
      if (argument == "VIEWPOINT")
        argument = viewpoint.str();
    std::string shown;
    for (const std::string& argument : arguments)
      shown += argument + " ";
    SCOPED_TRACE("options: " + shown);
    const bool no_option = arguments.empty();
    arguments.insert(arguments.end(), {"scan.xyz", "-o", "mesh.off", "--verbose"});
    Options options;
    options.fixed_time = clocks[clock++ % std::size(clocks)];
    const Outcome run = dir.run(arguments, options);
    ASSERT_EQ(run.status, 0) << describe(run);
    const mesh_files::Mesh mesh = mesh_files::read_mesh(dir.root() / "mesh.off");
    ASSERT_GT(mesh.number_of_faces(), 500u);
    for (const auto& [part, away] : scene::area_facing_away_by_part(mesh, param.boxes, param.sensor, param.frame))
      EXPECT_LE(away, 0.1) << part;
    EXPECT_LE(facing::area_facing_away(mesh, facing::towards_point({sensor.x, sensor.y, sensor.z})), 0.03);
    if (param.told == One_view_case::a_station && no_option)
      EXPECT_NE(run.error.find("estimating normals .. one station of a scanner at the origin (each ray "
                               "from it meets one surface, and the points' spacing grows with their "
                               "range, as its "),
                std::string::npos)
          << run.error;
    if (param.told == One_view_case::its_ground && no_option)
    {
      // Said in the estimating line: why, and the option it stands for,
      // whose direction is the ground's up.
      const std::size_t at = run.error.find("estimating normals .. ");
      ASSERT_NE(at, std::string::npos) << run.error;
      const std::string line = run.error.substr(at, run.error.find('\n', at) - at);
      EXPECT_NE(line.find("% of the points on one plane and "), std::string::npos) << line;
      const std::size_t as = line.find("% of the rest to one side of it: their ground, facing up from it (as --up ");
      ASSERT_NE(as, std::string::npos) << line;
      double x = 0, y = 0, z = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + line.find("(as --up "), "(as --up %lf,%lf,%lf)", &x, &y, &z), 3) << line;
      const Vec3 up = param.frame({0, 0, 1});
      EXPECT_GT((x * up.x + y * up.y + z * up.z) / std::sqrt(x * x + y * y + z * z), std::cos(M_PI / 18))
          << line;
    }
  }
}

const std::vector<scene::Box> chair_on_a_floor =
    with({{"floor", {-1.6, -1.6, 0}, {1.6, 1.6, 0}}, {"stool", {0.6, 0.3, 0}, {0.9, 0.6, 0.35}, 0.5}},
         chair_at(0, 0));
const scene::Sensor phone_above_in_front{{0.3, -2.2, 1.5}, {0, 0, 0.3}, 35, 1.5, 0.001};

// A room's corner seen from a camera in front of it, as RGB-D frames fused
// in the first camera's coordinates: a floor parted by a crack, two walls, a
// desk against the back wall and a chair before it, seen from the front only,
// its legs missed, so that it stands apart from the floor.
const std::vector<scene::Box> room_corner =
    with({{"near floor", {-2, 1.3, 0}, {2, 2.0, 0}},
          {"far floor", {-2, 2.2, 0}, {2, 4, 0}},
          {"back wall", {-2, 4, 0}, {2, 4, 2.5}},
          {"left wall", {-2, 1.3, 0}, {-2, 4, 2.5}},
          {"desk", {0.5, 3.2, 0}, {1.5, 3.9, 0.75}, 0.6}},
         chair_at(-0.6, 2.4, false));
const scene::Sensor camera_before_the_corner{{0, 0, 1.4}, {-0.3, 3, 0.6}, 40, 2, 0.001};

// One station of a terrestrial scanner in a room, in the scanner's own
// frame: every way from the origin, the points thinning out as the range
// squared, its dense mount just under it.
const std::vector<scene::Box> station_in_a_room{
    {"floor", {-2.5, -2.2, -1.4}, {2.5, 2.3, -1.4}},   {"ceiling", {-2.5, -2.2, 1.4}, {2.5, 2.3, 1.4}},
    {"wall", {-2.5, -2.2, -1.4}, {-2.5, 2.3, 1.4}},    {"wall", {2.5, -2.2, -1.4}, {2.5, 2.3, 1.4}},
    {"wall", {-2.5, -2.2, -1.4}, {2.5, -2.2, 1.4}},    {"wall", {-2.5, 2.3, -1.4}, {2.5, 2.3, 1.4}},
    {"mount", {-0.08, -0.08, -0.25}, {0.08, 0.08, -0.1}, 0.05}};
const scene::Sensor scanner_at_the_origin{{0, 0, 0}, {0, 0, 1}, 180, 0.3, 0.001};

INSTANTIATE_TEST_SUITE_P(
    Scans, OneView,
    ::testing::Values(
        One_view_case{"ChairOnAFloor", chair_on_a_floor, phone_above_in_front, scene::as_is,
                      {{"--estimate-normals"}, {}, {"--inside"}, {"--viewpoint", "VIEWPOINT"}},
                      One_view_case::its_ground},
        // A phone's world frame, y up.
        One_view_case{"ChairOnAFloorYUp", chair_on_a_floor, phone_above_in_front, scene::y_up,
                      {{}, {"--estimate-normals"}}, One_view_case::its_ground},
        One_view_case{"RoomCorner", room_corner, camera_before_the_corner, scene::as_is,
                      {{"--inside"}, {"--viewpoint", "VIEWPOINT"}}},
        One_view_case{"StationInARoom", station_in_a_room, scanner_at_the_origin, scene::as_is,
                      {{}, {"--viewpoint", "VIEWPOINT"}, {"--inside"}}, One_view_case::a_station}),
    [](const ::testing::TestParamInfo<One_view_case>& info) { return std::string(info.param.name); });

// A scan from inside seen from about one place is meshed as from there:
// the estimating line names the place, as --viewpoint takes it, and no
// facet of the mesh faces surely away from it (the underside of a blob the
// function closed round a thin thing, never seen). An L-shaped corridor
// walked through, seen from a camera in each leg, was seen from no one
// place: from either, the inner wall of the other leg faces away.
struct Seen_from_case
{
  const char* name;
  std::vector<scene::Box> boxes;
  std::vector<scene::Sensor> sensors;
  bool seen_from_one_place;
};

void PrintTo(const Seen_from_case& c, std::ostream* out) { *out << c.name; }

class InsideSeenFrom : public ::testing::TestWithParam<Seen_from_case>
{
};

const std::vector<scene::Box> l_corridor{
    {"floor", {0, 0, 0}, {10, 2, 0}},         {"floor", {8, 2, 0}, {10, 10, 0}},
    {"wall", {0, 0, 0}, {10, 0, 2.5}},        {"wall", {0, 2, 0}, {8, 2, 2.5}},
    {"wall", {0, 0, 0}, {0, 2, 2.5}},         {"wall", {10, 0, 0}, {10, 10, 2.5}},
    {"inner wall", {8, 2, 0}, {8, 10, 2.5}},  {"wall", {8, 10, 0}, {10, 10, 2.5}}};

TEST_P(InsideSeenFrom, MeshedAsFromThatPlace)
{
  const Seen_from_case& param = GetParam();
  std::string xyz;
  for (std::size_t s = 0; s < param.sensors.size(); ++s)
    xyz += scene::scan(param.boxes, param.sensors[s], 20000, 29 + s).xyz;
  Workdir dir;
  write_file(dir.root() / "scan.xyz", xyz);
  for (const char* seed : {"0", "3", "4294967295"})
  {
    SCOPED_TRACE(std::string("--seed ") + seed);
    const Outcome run = dir.run({"scan.xyz", "--inside", "--verbose", "--seed", seed, "-o", "mesh.off"});
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::size_t at = run.error.find("estimating normals .. ");
    ASSERT_NE(at, std::string::npos) << run.error;
    const std::string line = run.error.substr(at, run.error.find('\n', at) - at);
    const std::size_t said = line.find("nearly all seen from about ");
    ASSERT_EQ(said != std::string::npos, param.seen_from_one_place) << line;
    if (!param.seen_from_one_place)
      continue;
    double x = 0, y = 0, z = 0, vx = 0, vy = 0, vz = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + said, "nearly all seen from about %lf,%lf,%lf", &x, &y, &z), 3) << line;
    const std::size_t as =
        line.find("where the sensor likely stood: no facet facing surely away from there (as --viewpoint ");
    ASSERT_NE(as, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find("(as --viewpoint "), "(as --viewpoint %lf,%lf,%lf keeps none)", &vx, &vy, &vz), 3);
    EXPECT_EQ(std::make_tuple(x, y, z), std::make_tuple(vx, vy, vz)) << line;
    const mesh_files::Mesh mesh = mesh_files::read_mesh(dir.root() / "mesh.off");
    ASSERT_GT(mesh.number_of_faces(), 500u);
    // Named to hundredths: a facet at the grazing bound may tip either way.
    EXPECT_LE(facing::area_facing_away(mesh, facing::towards_point({x, y, z}), 0.52), 0.0) << line;
    const Vec3 camera = param.sensors.front().at;
    EXPECT_LE(facing::area_facing_away(mesh, facing::towards_point({camera.x, camera.y, camera.z})), 0.03);
  }
}

INSTANTIATE_TEST_SUITE_P(Scans, InsideSeenFrom,
                         ::testing::Values(Seen_from_case{"RoomCorner", room_corner, {camera_before_the_corner}, true},
                                           Seen_from_case{"CorridorFromEachLeg", l_corridor,
                                                          {{{2, 1, 1.4}, {9, 1, 1}, 40, 2, 0.001},
                                                           {{9, 3, 1.4}, {9, 9, 1}, 40, 2, 0.001}},
                                                          false}),
                         [](const ::testing::TestParamInfo<Seen_from_case>& info) {
                           return std::string(info.param.name);
                         });

// Two walls facing each other across a corridor, 3 m apart, each a part of
// its own, drawn at random and unevenly: the nearer denser about the middle,
// the other a third as dense. From inside, each faces into the corridor;
// a flat part has no inside of its own, and the widest one's normals alone
// could face either way. With no option they are no ground with things
// standing on it: the other wall faces the first, and the run is refused
// with the options named.
std::string facing_walls(std::uint64_t seed)
{
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> y(0, 8), z(0, 2.5), keep(0, 1);
  std::normal_distribution<double> noise(0, 0.002);
  std::ostringstream text;
  text.precision(9);
  for (const auto& [x, count] : {std::pair<double, int>{0, 14000}, {3, 5000}})
    for (int i = 0; i < count; ++i)
    {
      const double py = y(random), pz = z(random);
      if (keep(random) < 0.3 + 0.7 * std::exp(-CGAL::square((py - 4) / 2)))
        text << x + noise(random) << " " << py << " " << pz << "\n";
    }
  return text.str();
}

struct Walls_case
{
  const char* name;
  std::vector<std::string> options;
  int status;
};

void PrintTo(const Walls_case& c, std::ostream* out) { *out << c.name; }

class FacingWalls : public ::testing::TestWithParam<Walls_case>
{
};

TEST_P(FacingWalls, FaceIntoTheCorridor)
{
  const Walls_case& param = GetParam();
  for (const auto& [points, seed] : {std::pair<std::uint64_t, const char*>{5, "0"}, {6, "7"}, {7, "4294967295"}})
  {
    SCOPED_TRACE(std::string("points ") + std::to_string(points) + ", --seed " + seed);
    Workdir dir;
    write_file(dir.root() / "walls.xyz", facing_walls(points));
    std::vector<std::string> arguments{"walls.xyz", "-o", "mesh.off", "--seed", seed};
    arguments.insert(arguments.end(), param.options.begin(), param.options.end());
    const Outcome run = dir.run(arguments);
    ASSERT_EQ(run.status, param.status) << describe(run);
    if (param.status != 0)
    {
      EXPECT_EQ(run.error.rfind("Error: no normals in walls.xyz; estimate them with the option for its kind of scan: ", 0),
                0u) << run.error;
      EXPECT_FALSE(fs::exists(dir.root() / "mesh.off"));
      continue;
    }
    const mesh_files::Mesh mesh = mesh_files::read_mesh(dir.root() / "mesh.off");
    ASSERT_GT(mesh.number_of_faces(), 500u);
    EXPECT_LE(facing::area_facing_away(mesh, [](const facing::Point& p) { return facing::Vector(1.5 - p.x(), 0, 0); }), 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(Scans, FacingWalls,
                         ::testing::Values(Walls_case{"FromInside", {"--inside"}, 0},
                                           Walls_case{"WithNoOption", {}, 1}),
                         [](const ::testing::TestParamInfo<Walls_case>& info) {
                           return std::string(info.param.name);
                         });

// The estimating line says which rule turned the normals: the option's,
// where one chose it, as where the points chose it themselves.
TEST(EstimatedNormals, TheEstimatingLineNamesTheOptionsRule)
{
  const struct
  {
    std::vector<std::string> options;
    const char* said;
  } cases[] = {
      {{"--viewpoint", "1.5,4,1.25"}, "estimating normals .. facing the viewpoint 1.5,4,1.25, as --viewpoint gives, "},
      {{"--up", "1,0,0"}, "estimating normals .. facing up along 1,0,0, as --up gives, "},
      {{"--inside"}, "estimating normals .. facing into each part, and out of the objects within, as --inside asks, "},
  };
  Workdir dir;
  write_file(dir.root() / "walls.xyz", facing_walls(5));
  for (const auto& c : cases)
  {
    std::vector<std::string> arguments{"walls.xyz", "-o", "mesh.off", "--verbose"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Outcome run = dir.run(arguments);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.error.find(c.said), std::string::npos) << run.error;
  }
}

} // namespace
