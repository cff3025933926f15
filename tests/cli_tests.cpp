// surfrecon as users meet it from the command line: arguments and their
// errors, the name of the mesh it writes, each input and output format, the
// write that is all or nothing, and what it says while it runs.

#include "harness.h"
#include "mesh_files.h"
#include "surface/mesh_quality.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/polygon_soup_io.h>
#include <CGAL/IO/read_xyz_points.h>
#include <CGAL/IO/write_off_points.h>
#include <CGAL/IO/write_ply_points.h>
#include <CGAL/Point_with_normal_3.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/property_map.h>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <set>

#include <sys/stat.h>

using namespace harness;

namespace {

typedef CGAL::Epick Kernel;
typedef Kernel::Point_3 Point;
typedef CGAL::Point_with_normal_3<Kernel> Point_with_normal;
typedef CGAL::Surface_mesh<Point> Mesh;
namespace PMP = CGAL::Polygon_mesh_processing;

const std::string sphere_xyz = sphere_points(2000, 17);

std::vector<Point_with_normal> sphere_with_normals()
{
  std::vector<Point_with_normal> points;
  std::istringstream in(sphere_xyz);
  CGAL::IO::read_XYZ(in, std::back_inserter(points),
                     CGAL::parameters::normal_map(CGAL::make_normal_of_point_with_normal_map(
                         Point_with_normal())));
  return points;
}

using mesh_files::read_mesh;

// --- The command line -------------------------------------------------------

struct Usage_error
{
  const char* name;
  std::vector<std::string> arguments;
  std::string option; // named in the error line
  std::string absent = ""; // never named in it
};

void PrintTo(const Usage_error& error, std::ostream* out) { *out << error.name; }

class UsageError : public ::testing::TestWithParam<Usage_error>
{
};

// Refused before any work: status 2, one line naming the option, no file.
TEST_P(UsageError, RefusedWithOneLineNamingTheOption)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  const Outcome run = dir.run(GetParam().arguments);
  EXPECT_EQ(run.status, 2) << describe(run);
  EXPECT_EQ(run.output, "");
  const std::vector<std::string> lines = split_lines(run.error);
  ASSERT_EQ(lines.size(), 1u) << run.error;
  EXPECT_EQ(lines[0].rfind("Error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().option), std::string::npos) << lines[0];
  if (!GetParam().absent.empty())
    EXPECT_EQ(lines[0].find(GetParam().absent), std::string::npos) << lines[0];
  EXPECT_TRUE(dir.files().empty());
  EXPECT_LT(run.seconds, 1.0) << "work was done before the refusal";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageError,
    ::testing::Values(
        Usage_error{"UnknownOption", {"--smoothness", "2"}, "--smoothness"},
        // Its value passes for the input, which the line must not name.
        Usage_error{"UnknownOptionBeforeTheInput", {"--smoothness", "2", "data/kitten.xyz"},
                    "was not expected: --smoothness;", "kitten.xyz"},
        Usage_error{"UnknownOptionWithItsValue", {"--smoothness=2"}, "was not expected: --smoothness;",
                    "=2"},
        // A misspelt option names the one meant, and a value that is no
        // number its option's range.
        Usage_error{"MisspeltOption", {"--raduis", "3"}, "was not expected: --raduis (did you mean --radius?);"},
        Usage_error{"MisspeltFlag", {"--estimate-normal"},
                    "was not expected: --estimate-normal (did you mean --estimate-normals?);"},
        Usage_error{"MissingValue", {"data/kitten.xyz", "--angle"}, "--angle"},
        Usage_error{"NotANumber", {"--radius", "wide"}, "--radius must be between 0.5 and 1e+06 average spacings (got wide)"},
        Usage_error{"TwoInputs", {"data/kitten.xyz", "data/other.xyz"}, "data/other.xyz"},
        Usage_error{"QuietAndVerbose", {"-q", "-v"}, "--quiet"},
        Usage_error{"AngleAboveThirty", {"--angle", "45"}, "--angle"},
        Usage_error{"AngleJustAboveThirty", {"--angle", "30.0001"}, "--angle"},
        Usage_error{"AngleZero", {"--angle", "0"}, "--angle"},
        Usage_error{"NegativeRadius", {"--radius", "-3"}, "--radius"},
        Usage_error{"InfiniteRadius", {"--radius", "inf"}, "--radius"},
        Usage_error{"DistanceZero", {"--distance", "0"}, "--distance"},
        Usage_error{"DistanceNotANumber", {"--distance", "nan"}, "--distance"},
        Usage_error{"NeighboursWithoutEstimation", {"--neighbours", "12"}, "--neighbours"},
        Usage_error{"TooFewNeighbours", {"--estimate-normals", "--neighbours", "5"}, "--neighbours"},
        Usage_error{"NegativeNeighbours", {"--estimate-normals", "--neighbours", "-1"}, "--neighbours"},
        Usage_error{"EmptyOutput", {"-o", ""}, "--output"},
        Usage_error{"UnknownOutputFormat", {"-o", "out/mesh.vtk"}, "--output"},
        Usage_error{"OutputWithoutExtension", {"--output", "mesh"}, "--output"},
        Usage_error{"OutputOfAnInputFormat", {"-o", "mesh.xyz"}, "--output"},
        Usage_error{"ExtensionOfTheFolderOnly", {"-o", "meshes.off/mesh"}, "--output"},
        Usage_error{"SeedJustPastItsRange", {"--seed", "4294967296"}, "from 0 to 4294967295 (got 4294967296)"},
        Usage_error{"SeedBelowItsRange", {"--seed", "-1"}, "--seed must be a whole number"},
        Usage_error{"SeedNotWhole", {"--seed", "7.5"}, "--seed"},
        Usage_error{"SeedMissing", {"--seed"}, "--seed"}),
    [](const ::testing::TestParamInfo<Usage_error>& info) { return std::string(info.param.name); });

TEST(CommandLine, UsageErrorsPointToHelp)
{
  Workdir dir;
  const Outcome run = dir.run({"--smoothness"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.error.find("--help"), std::string::npos) << run.error;
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput)
{
  Workdir dir;
  const Outcome help = dir.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.error, "");
  for (const char* option : {"INPUT", "--output", "--angle", "--radius", "--distance", "--threads",
                             "--quiet", "--verbose", "--version"})
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  const Outcome version = dir.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.output, std::regex("surfrecon \\d+\\.\\d+\\.\\d+\n")))
      << version.output;
  EXPECT_TRUE(dir.files().empty());
}

// --- The mesh's name --------------------------------------------------------

struct Named_output
{
  const char* name;
  std::vector<std::string> arguments;
  std::string file; // relative to the working directory
};

void PrintTo(const Named_output& named, std::ostream* out) { *out << named.name; }

class OutputName : public ::testing::TestWithParam<Named_output>
{
};

TEST_P(OutputName, MeshLandsThere)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  fs::create_directories(dir.root() / "scans");
  fs::copy_file(dir.input(), dir.root() / "scans" / "bust.xyz");
  fs::create_directories(dir.root() / "out");
  const Outcome run = dir.run(GetParam().arguments);
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  std::set<std::string> expected{"scans", "scans/bust.xyz", "out", GetParam().file};
  EXPECT_EQ(dir.files(), expected);
  EXPECT_GT(read_mesh(dir.root() / GetParam().file).number_of_faces(), 100u);
}

// Numbers in names are written shortest; the default folder is the working
// directory, wherever the input is.
INSTANTIATE_TEST_SUITE_P(
    Rule, OutputName,
    ::testing::Values(
        Named_output{"NoArguments", {}, "kitten_poisson-20-30-0.375.off"},
        Named_output{"InputNamed", {"data/kitten.xyz"}, "kitten_poisson-20-30-0.375.off"},
        Named_output{"InputElsewhere", {"scans/bust.xyz"}, "bust_poisson-20-30-0.375.off"},
        Named_output{"BoundsInTheName",
                     {"scans/bust.xyz", "--angle", "25", "--radius", "12.5", "--distance", "0.25"},
                     "bust_poisson-25-12.5-0.25.off"},
        Named_output{"BoundsWithoutInput", {"--distance", "0.5"}, "kitten_poisson-20-30-0.5.off"},
        Named_output{"OutputInAnotherFolder", {"-o", "out/mesh.off"}, "out/mesh.off"},
        Named_output{"OutputLongOption", {"scans/bust.xyz", "--output", "out/bust.obj"},
                     "out/bust.obj"}),
    [](const ::testing::TestParamInfo<Named_output>& info) { return std::string(info.param.name); });

// --- Messages name their files ----------------------------------------------

struct Failed_run
{
  const char* name;
  std::vector<std::string> arguments;
  std::function<void(const Workdir&)> prepare;
  std::string error; // the whole of standard error
};

void PrintTo(const Failed_run& failed, std::ostream* out) { *out << failed.name; }

class NamedFailure : public ::testing::TestWithParam<Failed_run>
{
};

TEST_P(NamedFailure, OneLineNamingTheFile)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  fs::create_directories(dir.root() / "out");
  write_file(dir.root() / "out" / "mesh.ply", "an earlier mesh\n");
  GetParam().prepare(dir);
  const std::set<std::string> before = dir.files();
  const Outcome run = dir.run(GetParam().arguments);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, GetParam().error);
  EXPECT_EQ(dir.files(), before);
  EXPECT_EQ(read_file(dir.root() / "out" / "mesh.ply"), "an earlier mesh\n");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NamedFailure,
    ::testing::Values(
        Failed_run{"MissingInput", {"scan.ply"}, [](const Workdir&) {},
                   "Error: cannot read file scan.ply: No such file or directory\n"},
        Failed_run{"EmptyInput", {"scan.ply", "-o", "out/mesh.ply"},
                   [](const Workdir& dir) {
                     write_file(dir.root() / "scan.ply",
                                "ply\nformat ascii 1.0\nelement vertex 0\nproperty double x\n"
                                "property double y\nproperty double z\nend_header\n");
                   },
                   "Error: no points in scan.ply\n"},
        // Headers the library's reader would crash on, loop on, or assert on.
        Failed_run{"PlyPropertyBeforeAnyElement", {"scan.ply"},
                   [](const Workdir& dir) {
                     write_file(dir.root() / "scan.ply",
                                "ply\nformat binary_little_endian 1.0\nproperty float x\n"
                                "element vertex 1\nproperty float y\nend_header\n0123456789ab");
                   },
                   "Error: cannot read file scan.ply: a property of its header comes before any "
                   "element\n"},
        Failed_run{"PlyElementWithoutProperties", {"scan.ply"},
                   [](const Workdir& dir) {
                     write_file(dir.root() / "scan.ply",
                                "ply\nformat ascii 1.0\nelement vertex 99999999999\nend_header\n");
                   },
                   "Error: cannot read file scan.ply: an element of its header has items but no "
                   "properties\n"},
        Failed_run{"PlyIntegerCoordinates", {"scan.ply"},
                   [](const Workdir& dir) {
                     write_file(dir.root() / "scan.ply",
                                "ply\nformat ascii 1.0\nelement vertex 1\nproperty int x\n"
                                "property int y\nproperty int z\nend_header\n1 2 3\n");
                   },
                   "Error: cannot read file scan.ply: vertex property x is of type int; coordinates "
                   "and normals must be float or double\n"},
        Failed_run{"UnknownInputFormat", {"scan.e57"},
                   [](const Workdir& dir) { write_file(dir.root() / "scan.e57", sphere_xyz); },
                   "Error: cannot read file scan.e57: unknown format; use .xyz, .pwn, .ply, .off, "
                   ".las or .laz\n"},
        Failed_run{"OutputIsTheInput", {"scan.off", "-o", "./scan.off"},
                   [](const Workdir& dir) {
                     write_file(dir.root() / "scan.off", "OFF\n0 0 0\n");
                   },
                   "Error: cannot write file ./scan.off: it is the input; name another with -o\n"},
        Failed_run{"InputFailsOutputKept", {"-o", "out/mesh.ply"},
                   [](const Workdir& dir) { dir.write_input("points follow\n"); },
                   "Error: cannot read file data/kitten.xyz: line 1 is not \"x y z\" or "
                   "\"x y z nx ny nz\"\n"}),
    [](const ::testing::TestParamInfo<Failed_run>& info) { return std::string(info.param.name); });

// A PLY that stops half way says how far it goes, in one line.
TEST(NamedFailure, TruncatedBinaryPly)
{
  Workdir dir;
  const fs::path scan = dir.root() / "scan.ply";
  ASSERT_TRUE(CGAL::IO::write_PLY(scan.string(), sphere_with_normals(),
                                  CGAL::parameters::normal_map(
                                      CGAL::make_normal_of_point_with_normal_map(Point_with_normal()))
                                      .use_binary_mode(true)));
  const std::size_t header = read_file(scan).find("end_header\n") + 11;
  const std::size_t points = (fs::file_size(scan) - header) / 48;
  fs::resize_file(scan, header + 48 * (points / 2) + 47);
  const Outcome run = dir.run({"scan.ply"});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, "Error: cannot read file scan.ply: it ends after " + std::to_string(points / 2) +
                           " of the " + std::to_string(points) + " vertices its header promises\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{"scan.ply"});
}

// --- The seed ---------------------------------------------------------------

// Both ends of the seed's range are taken, and the summary names the seed
// that made the mesh.
TEST(Seed, EndsOfItsRangeAreTakenAndNamed)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  for (const char* seed : {"0", "4294967295"})
  {
    const Outcome run = dir.run({"--seed", seed, "--verbose"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.error.find(std::string(" part, seed ") + seed + "\n"), std::string::npos) << run.error;
  }
}

// The same seed and points give the same file, byte for byte, whatever the
// clock, the threads and the lengths of the names given (the names' lengths
// moved the library's cells in memory, and its sets ordered them by their
// addresses). Run on a sparse sphere away from the origin.
struct Repeat_case
{
  const char* name;
  std::vector<std::string> options; // before each run's own
  std::string extension;
  std::function<std::string()> points = [] { return sphere_points(2000, 9, {3, -2, 1}, 2); };
};

// An open patch of terrain drawn unevenly, meshed twice (the open surface's
// cut), beside a sparser sphere: two parts of different density.
std::string terrain_beside_a_sphere()
{
  namespace sampler = surface_sampler;
  auto points = sampler::uneven_sample(sampler::terrain(), 3000, 3, 4);
  const auto sphere = sampler::uneven_sample(sampler::sphere({0, 0, 3}, 0.5), 400, 2, 5);
  points.insert(points.end(), sphere.begin(), sphere.end());
  return sampler::to_xyz(points);
}

void PrintTo(const Repeat_case& c, std::ostream* out) { *out << c.name; }

class SameSeed : public ::testing::TestWithParam<Repeat_case>
{
};

TEST_P(SameSeed, SameBytesUnderAnyClockThreadsAndNames)
{
  Workdir dir;
  const std::string points = GetParam().points();
  dir.write_input(points);
  const std::string long_name(120, 'n');
  write_file(dir.root() / "data" / (long_name + ".xyz"), points);
  struct Run
  {
    std::string input, output, threads;
    std::optional<std::string> clock;
  };
  const std::vector<Run> runs = {
      {"data/kitten.xyz", "a." + GetParam().extension, "1", "2024-01-01 00:00:00"},
      {"data/" + long_name + ".xyz", long_name + "." + GetParam().extension, "8", "2026-06-30 13:45:17"},
      {"data/kitten.xyz", "mesh." + GetParam().extension, "2", std::nullopt},
  };
  std::optional<std::string> first;
  for (const Run& each : runs)
  {
    SCOPED_TRACE(each.output + " on " + each.threads + " threads");
    Options options;
    options.arguments = GetParam().options;
    options.arguments.insert(options.arguments.end(),
                             {each.input, "-o", each.output, "--threads", each.threads});
    options.fixed_time = each.clock;
    const Outcome run = dir.run(options);
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::string mesh = read_file(dir.root() / each.output);
    ASSERT_GT(mesh.size(), 1000u);
    if (!first)
      first = mesh;
    EXPECT_TRUE(mesh == *first) << "the mesh differs from the first run's";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Seed, SameSeed,
    ::testing::Values(Repeat_case{"GivenSeedOff", {"--seed", "7"}, "off"},
                      Repeat_case{"DefaultSeedPly", {}, "ply"},
                      Repeat_case{"GivenSeedGlb", {"--seed", "4294967295"}, "glb"},
                      Repeat_case{"EstimatedNormalsOff", {"--seed", "11", "--estimate-normals"}, "off"},
                      Repeat_case{"OpenPatchBesideASphereObj", {"--seed", "5"}, "obj", terrain_beside_a_sphere}),
    [](const ::testing::TestParamInfo<Repeat_case>& info) { return std::string(info.param.name); });

// The seed is the mesher's start: of three seeds, some two give different
// meshes (were it ignored, every seed would give the default's mesh).
TEST(Seed, OtherSeedsDrawOtherStarts)
{
  Workdir dir;
  dir.write_input(sphere_points(2000, 9, {3, -2, 1}, 2));
  std::set<std::string> meshes;
  for (const char* seed : {"1", "2", "3"})
  {
    const std::string output = std::string("mesh-") + seed + ".off";
    const Outcome run = dir.run({"--seed", seed, "-o", output});
    ASSERT_EQ(run.status, 0) << describe(run);
    meshes.insert(read_file(dir.root() / output));
  }
  EXPECT_GT(meshes.size(), 1u);
}

// --- Formats ----------------------------------------------------------------

// The sphere as a PLY a scanner writes: float or double coordinates, ascii
// or binary, with colour and intensity beside the normals.
std::string scanner_ply(bool binary, bool floats)
{
  const std::string type = floats ? "float" : "double";
  std::string text = std::string("ply\nformat ") +
                     (binary ? "binary_little_endian" : "ascii") + " 1.0\ncomment made by a scanner\n";
  const auto points = sphere_with_normals();
  text += "element vertex " + std::to_string(points.size()) + "\n";
  for (const char* name : {"x", "y", "z"})
    text += "property " + type + " " + name + "\n";
  text += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  for (const char* name : {"nx", "ny", "nz"})
    text += "property " + type + " " + name + "\n";
  text += "property float intensity\nend_header\n";
  std::ostringstream body;
  body.precision(17);
  for (const auto& p : points)
  {
    const double values[6] = {p.x(), p.y(), p.z(), p.normal().x(), p.normal().y(), p.normal().z()};
    for (int i = 0; i < 6; ++i)
    {
      if (i == 3)
      {
        if (binary)
          body.write("\x80\x40\x20", 3);
        else
          body << "128 64 32 ";
      }
      if (!binary)
        body << (floats ? double(float(values[i])) : values[i]) << " ";
      else if (floats)
      {
        const float value = float(values[i]);
        body.write(reinterpret_cast<const char*>(&value), sizeof value);
      }
      else
        body.write(reinterpret_cast<const char*>(&values[i]), sizeof values[i]);
    }
    const float intensity = 0.5f;
    if (binary)
      body.write(reinterpret_cast<const char*>(&intensity), sizeof intensity);
    else
      body << intensity << "\n";
  }
  return text + body.str();
}

struct Input_format
{
  const char* name;
  std::string file;
  std::function<void(const fs::path&)> make;
};

const std::vector<Input_format>& input_formats()
{
  static const std::vector<Input_format> formats = {
      {"Xyz", "scan.xyz", [](const fs::path& path) { write_file(path, sphere_xyz); }},
      {"Pwn", "scan.pwn", [](const fs::path& path) { write_file(path, sphere_xyz); }},
      {"PlyAsciiDouble", "scan.ply",
       [](const fs::path& path) { write_file(path, scanner_ply(false, false)); }},
      {"PlyBinaryFloat", "scan.ply",
       [](const fs::path& path) { write_file(path, scanner_ply(true, true)); }},
      {"PlyBinaryDouble", "scan.PLY",
       [](const fs::path& path) { write_file(path, scanner_ply(true, false)); }},
      {"Off", "scan.off",
       [](const fs::path& path) {
         std::ofstream out(path);
         out.precision(17);
         ASSERT_TRUE(CGAL::IO::write_OFF(
             out, sphere_with_normals(),
             CGAL::parameters::normal_map(CGAL::make_normal_of_point_with_normal_map(Point_with_normal()))));
       }},
  };
  return formats;
}

class RoundTrip : public ::testing::TestWithParam<std::tuple<std::size_t, std::string>>
{
};

// Every input format gives the mesh its xyz twin gives under the same seed,
// and every output format holds that mesh. Float coordinates move the points
// a little, and with them the mesh: that one only has to be closed.
TEST_P(RoundTrip, SameMeshInEveryFormat)
{
  const Input_format& input = input_formats()[std::get<0>(GetParam())];
  const std::string output = "mesh." + std::get<1>(GetParam());
  Workdir dir;
  input.make(dir.root() / input.file);
  dir.write_input(sphere_xyz);
  Options pinned;
  const Outcome reference = dir.run({"-o", "reference.off"}, pinned);
  ASSERT_EQ(reference.status, 0) << describe(reference);
  const Outcome run = dir.run({input.file, "-o", output}, pinned);
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(dir.files(), (std::set<std::string>{input.file, "reference.off", output}));

  const Mesh expected = read_mesh(dir.root() / "reference.off");
  const Mesh mesh = read_mesh(dir.root() / output);
  ASSERT_GT(mesh.number_of_faces(), 100u);
  EXPECT_EQ(boundary_edges(mesh), 0u);
  if (std::string(input.name) != "PlyBinaryFloat")
  {
    EXPECT_EQ(mesh.number_of_vertices(), expected.number_of_vertices());
    EXPECT_EQ(mesh.number_of_faces(), expected.number_of_faces());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    ::testing::Combine(::testing::Range<std::size_t>(0, 6),
                       ::testing::Values("off", "ply", "obj", "stl")),
    [](const ::testing::TestParamInfo<std::tuple<std::size_t, std::string>>& info) {
      return std::string(input_formats()[std::get<0>(info.param)].name) + "To" +
             std::get<1>(info.param);
    });

// OFF and the binary PLY keep every digit of a double: a sphere far from the
// origin comes back at the place it was meshed. Six digits would move its
// vertices by up to 5 units.
TEST(Formats, OffAndPlyKeepFullPrecision)
{
  Workdir dir;
  dir.write_input(sphere_points(2000, 17, {450000, 5400000, 300}, 10));
  Options pinned;
  ASSERT_EQ(dir.run({"-o", "mesh.off"}, pinned).status, 0);
  ASSERT_EQ(dir.run({"-o", "mesh.ply"}, pinned).status, 0);
  std::vector<Point> off_points, ply_points;
  std::vector<std::vector<std::size_t>> polygons;
  ASSERT_TRUE(CGAL::IO::read_polygon_soup((dir.root() / "mesh.off").string(), off_points, polygons));
  ASSERT_TRUE(CGAL::IO::read_polygon_soup((dir.root() / "mesh.ply").string(), ply_points, polygons));
  ASSERT_EQ(off_points.size(), ply_points.size());
  ASSERT_GT(off_points.size(), 100u);
  for (std::size_t i = 0; i < off_points.size(); ++i)
    ASSERT_EQ(off_points[i], ply_points[i]) << "vertex " << i;
  for (const Point& p : off_points)
    EXPECT_NEAR(std::sqrt(CGAL::squared_distance(p, Point(450000, 5400000, 300))), 10, 1.0);
}

// --- The output is checked before any work ----------------------------------

struct Refused_output
{
  const char* name;
  std::string output;
  std::function<void(const Workdir&)> prepare;
  std::string error; // the whole of standard error, though --verbose asks for every stage
};

void PrintTo(const Refused_output& refused, std::ostream* out) { *out << refused.name; }

class RefusedOutput : public ::testing::TestWithParam<Refused_output>
{
};

// The system's reason, on one line, before the first stage: nothing read,
// nothing left, and whatever was there kept.
TEST_P(RefusedOutput, BeforeAnyWorkWithTheSystemsReason)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  GetParam().prepare(dir);
  const std::set<std::string> before = dir.files();
  const Outcome run = dir.run({"--verbose", "-o", GetParam().output});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, GetParam().error);
  EXPECT_EQ(dir.files(), before);
}

const std::string name_of_255 = std::string(251, 'n') + ".off";

INSTANTIATE_TEST_SUITE_P(
    Output, RefusedOutput,
    ::testing::Values(
        Refused_output{"MissingFolder", "nowhere/mesh.ply", [](const Workdir&) {},
                       "Error: cannot write file nowhere/mesh.ply: No such file or directory\n"},
        Refused_output{"FolderIsAFile", "data/kitten.xyz/mesh.off", [](const Workdir&) {},
                       "Error: cannot write file data/kitten.xyz/mesh.off: Not a directory\n"},
        Refused_output{"DirectoryInTheWay", "out.off",
                       [](const Workdir& dir) { fs::create_directory(dir.root() / "out.off"); },
                       "Error: cannot write file out.off: Is a directory\n"},
        Refused_output{"FifoInTheWay", "pipe.stl",
                       [](const Workdir& dir) { mkfifo((dir.root() / "pipe.stl").c_str(), 0600); },
                       "Error: cannot write file pipe.stl: it is not a regular file\n"},
        Refused_output{"NameOf256Bytes", "n" + name_of_255, [](const Workdir&) {},
                       "Error: cannot write file n" + name_of_255 + ": File name too long\n"},
        Refused_output{"PathOf5129Bytes", std::string(5125, 'p') + ".off", [](const Workdir&) {},
                       "Error: cannot write file " + std::string(5125, 'p') +
                           ".off: File name too long\n"},
        Refused_output{"ControlCharactersEscaped", "no\nwhere/\033[31m\xff.off",
                       [](const Workdir&) {},
                       "Error: cannot write file no\\x0awhere/\\x1b[31m\\xff.off: No such file or "
                       "directory\n"}),
    [](const ::testing::TestParamInfo<Refused_output>& info) { return std::string(info.param.name); });

// Output names as long as the folder allows (255 bytes) are written: the
// temporary name beside them does not grow with them. A link at the output,
// even one to itself, is replaced by the mesh.
TEST(OutputName, LongestNameAndALinkToItselfAreWritten)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  fs::create_symlink("loop.off", dir.root() / "loop.off");
  for (const std::string& name : {name_of_255, std::string("loop.off")})
  {
    const Outcome run = dir.run({"-o", name});
    ASSERT_EQ(run.status, 0) << name.size() << " bytes: " << describe(run);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.root() / name))) << name;
    EXPECT_GT(read_mesh(dir.root() / name).number_of_faces(), 100u) << name;
  }
  EXPECT_EQ(dir.files(), (std::set<std::string>{name_of_255, "loop.off"}));
}

// --- Binary formats -----------------------------------------------------------

// PLY and STL are written binary; the STL is 84 bytes of header and count,
// then 50 bytes a triangle.
TEST(Formats, PlyAndStlAreBinary)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  Options pinned;
  for (const char* name : {"mesh.off", "mesh.ply", "mesh.stl"})
    ASSERT_EQ(dir.run({"-o", name}, pinned).status, 0) << name;
  const std::size_t faces = read_mesh(dir.root() / "mesh.off").number_of_faces();
  ASSERT_GT(faces, 100u);
  const std::vector<std::string> header = split_lines(read_file(dir.root() / "mesh.ply").substr(0, 300));
  ASSERT_GT(header.size(), 2u);
  EXPECT_EQ(header[1], "format binary_little_endian 1.0");
  EXPECT_EQ(fs::file_size(dir.root() / "mesh.stl"), 84 + 50 * faces);
  EXPECT_EQ(read_mesh(dir.root() / "mesh.ply").number_of_faces(), faces);
}


// A file size limit (a quota, a full disk) just at the mesh's size lets it
// be written; a byte less fails on the last write, with the system's reason,
// and keeps the earlier file.
TEST(AtomicWrite, FileSizeLimitAtTheMeshAndAByteBelow)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  Options pinned;
  ASSERT_EQ(dir.run({"-o", "reference.off"}, pinned).status, 0);
  const std::string mesh = read_file(dir.root() / "reference.off");

  pinned.file_size_limit = mesh.size();
  Outcome run = dir.run({"-o", "mesh.off"}, pinned);
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(fs::file_size(dir.root() / "mesh.off"), mesh.size());
  EXPECT_EQ(read_mesh(dir.root() / "mesh.off").number_of_faces(),
            read_mesh(dir.root() / "reference.off").number_of_faces());

  write_file(dir.root() / "mesh.off", "an earlier mesh\n");
  pinned.file_size_limit = mesh.size() - 1;
  run = dir.run({"-o", "mesh.off"}, pinned);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, "Error: cannot write file mesh.off: File too large\n");
  EXPECT_EQ(read_file(dir.root() / "mesh.off"), "an earlier mesh\n");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"reference.off", "mesh.off"}));
}

// The temporary file beside the output, while it exists.
std::optional<fs::path> temporary_in(const fs::path& folder)
{
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (entry.path().filename().string().rfind(".surfrecon-", 0) == 0)
      return entry.path();
  return std::nullopt;
}

class StoppedRun : public ::testing::TestWithParam<int>
{
};

// Stopped while it works, the run removes its temporary file and ends by the
// signal, as it would have: the earlier mesh is kept and nothing is left.
TEST_P(StoppedRun, RemovesItsTemporaryFileAndEndsByTheSignal)
{
  // SIGQUIT and SIGXCPU would leave a core file beside it.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  Workdir dir;
  // The cat takes a second or more: long past the signal.
  fs::copy_file(fs::path(SOURCE_DIR) / "data" / "kitten.xyz", dir.input());
  write_file(dir.root() / "mesh.obj", "an earlier mesh\n");
  Options stopped;
  bool sent = false;
  std::optional<std::chrono::steady_clock::time_point> seen;
  stopped.while_running = [&](pid_t run) {
    if (!seen && temporary_in(dir.root()))
      seen = std::chrono::steady_clock::now();
    if (seen && !sent && std::chrono::steady_clock::now() - *seen > std::chrono::milliseconds(100))
      sent = kill(run, GetParam()) == 0;
  };
  const Outcome run = dir.run({"-o", "mesh.obj"}, stopped);
  ASSERT_TRUE(sent) << describe(run);
  EXPECT_EQ(run.signal, GetParam()) << describe(run);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(read_file(dir.root() / "mesh.obj"), "an earlier mesh\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{"mesh.obj"});
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedRun,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
                                           SIGVTALRM, SIGPROF, SIGXCPU, SIGUSR1, SIGUSR2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// Another program that can write to the output's folder swaps the temporary
// name for a link to a file of its choice. The mesh, written through the
// descriptor the file was made with, never reaches that file, and the link
// is not renamed into place.
TEST(AtomicWrite, TemporaryNameSwappedForALink)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  fs::create_directory(dir.root() / "out");
  write_file(dir.root() / "victim.txt", "not the program's\n");
  write_file(dir.root() / "out" / "mesh.off", "an earlier mesh\n");
  std::atomic<bool> done{false}, swapped{false};
  std::thread watcher([&] {
    const fs::path link = dir.root() / "out" / "link";
    fs::create_symlink(dir.root() / "victim.txt", link);
    while (!done && !swapped)
    {
      std::error_code gone;
      if (const auto temporary = temporary_in(dir.root() / "out"))
        fs::rename(link, *temporary, gone);
      swapped = !fs::is_symlink(link);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const Outcome run = dir.run({"-o", "out/mesh.off"});
  done = true;
  watcher.join();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_TRUE(std::regex_match(run.error, std::regex("Error: cannot write file out/mesh.off: its "
                                                     "temporary file out/\\.surfrecon-\\w{6} was "
                                                     "replaced by another program while the run "
                                                     "went on; run again\n")))
      << run.error;
  EXPECT_EQ(read_file(dir.root() / "victim.txt"), "not the program's\n");
  EXPECT_EQ(read_file(dir.root() / "out" / "mesh.off"), "an earlier mesh\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.root() / "out" / "mesh.off")));
}

// --- Writes are all or nothing ----------------------------------------------

TEST(AtomicWrite, IntoAnotherFolderLeavesNothingElse)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  fs::create_directories(dir.root() / "out");
  write_file(dir.root() / "out" / "mesh.stl", "an earlier mesh\n");
  const Outcome run = dir.run({"-o", "out/mesh.stl"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"out", "out/mesh.stl"}));
  EXPECT_NE(read_file(dir.root() / "out" / "mesh.stl"), "an earlier mesh\n");
  EXPECT_EQ(fs::status(dir.root() / "out" / "mesh.stl").permissions() & fs::perms::others_read,
            fs::perms::others_read)
      << "a mesh should be as readable as any new file";
}

TEST(AtomicWrite, FullDiskInAnotherFolderKeepsEarlierFile)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  fs::create_directories(dir.root() / "out");
  write_file(dir.root() / "out" / "mesh.obj", "an earlier mesh\n");
  Options full_disk;
  full_disk.file_size_limit = 4096;
  const Outcome run = dir.run({"-o", "out/mesh.obj"}, full_disk);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, "Error: cannot write file out/mesh.obj: File too large\n");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"out", "out/mesh.obj"}));
  EXPECT_EQ(read_file(dir.root() / "out" / "mesh.obj"), "an earlier mesh\n");
}

// --- What it says while it runs ---------------------------------------------

const std::regex stage_line(
    "(reading data/kitten.xyz \\.\\. 2000 points|checking the points \\.\\. done|fitting the "
    "implicit function \\.\\. to 2000 points|meshing its surface \\.\\. \\d+ vertices|writing "
    "kitten_poisson-20-30-0.375.off \\.\\. done) \\(took \\d+\\.\\d\\d s\\)");

TEST(Feedback, VerboseGivesStagesAndASummaryIntoAnyStream)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  const Outcome run = dir.run({"--verbose"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const std::vector<std::string> lines = split_lines(run.error);
  ASSERT_EQ(lines.size(), 7u) << run.error;
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_TRUE(std::regex_match(lines[i], stage_line)) << lines[i];
  std::smatch summary;
  ASSERT_TRUE(std::regex_match(lines[5], summary,
                               std::regex("summary: (\\d+) vertices, (\\d+) faces, smallest angle "
                                          "(\\d+\\.\\d), (\\d+) boundary edges, 1 part, seed 0")))
      << lines[5];
  const Mesh mesh = read_mesh(dir.output());
  EXPECT_EQ(std::stoul(summary[1]), mesh.number_of_vertices());
  EXPECT_EQ(std::stoul(summary[2]), mesh.number_of_faces());
  EXPECT_NEAR(std::stod(summary[3]), smallest_angle(mesh), 0.051);
  EXPECT_EQ(std::stoul(summary[4]), boundary_edges(mesh));
  EXPECT_TRUE(std::regex_match(lines[6], std::regex("seconds: read \\d+\\.\\d\\d, check \\d+\\.\\d\\d, "
                                                    "fit \\d+\\.\\d\\d, mesh \\d+\\.\\d\\d, write "
                                                    "\\d+\\.\\d\\d, total \\d+\\.\\d\\d")))
      << lines[6];
}

// The lines a terminal shows, each as it was last drawn: a carriage return
// starts the line over.
std::vector<std::string> terminal_lines(const std::string& text)
{
  std::vector<std::string> lines;
  for (std::string line : split_lines(text))
  {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    line = std::regex_replace(line, std::regex("\033\\[K"), "\n");
    const std::vector<std::string> drawn = split_lines(line);
    if (!drawn.empty())
      lines.push_back(drawn.back());
  }
  return lines;
}

TEST(Feedback, TerminalShowsEachStageAndTheMeshersSeconds)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  Options terminal;
  terminal.terminal = true;
  // A fine mesh, to keep the mesher busy for a second or two.
  const Outcome run = dir.run({"--radius", "0.5", "--distance", "0.05"}, terminal);
  ASSERT_EQ(run.status, 0) << describe(run);
  const std::vector<std::string> lines = terminal_lines(run.output);
  ASSERT_EQ(lines.size(), 5u) << run.output;
  EXPECT_EQ(lines[0].rfind("reading data/kitten.xyz .. 2000 points (took ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[3].rfind("meshing its surface .. ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("writing kitten_poisson-20-0.5-0.05.off .. done (took ", 0), 0u) << lines[4];
  // The meshing line was redrawn with its seconds before it ended, and
  // with no count: the mesher's triangulation holds more vertices than the
  // mesh written (53,549 shown once, 29,462 written).
  EXPECT_TRUE(std::regex_search(run.output, std::regex("\r\033\\[Kmeshing its surface \\.\\. refining "
                                                       "\\(\\d+\\.\\d\\d s\\)\r")))
      << run.output;
  EXPECT_FALSE(std::regex_search(run.output, std::regex("meshing its surface \\.\\. \\d+ vertices \\(\\d")))
      << run.output;
}

// Every stage's line counts its seconds as they pass, not only the meshing
// line with its vertices: the fit of the cat's 25,000 points takes most of a
// second, and its line is redrawn with the time as it grows.
TEST(Feedback, TerminalShowsTheSecondsOfEveryStage)
{
  Workdir dir;
  fs::copy_file(fs::path(SOURCE_DIR) / "data" / "kitten.xyz", dir.input());
  Options terminal;
  terminal.terminal = true;
  const Outcome run = dir.run(terminal);
  ASSERT_EQ(run.status, 0) << describe(run);
  const std::regex ticking("\r\033\\[Kfitting the implicit function \\.\\. \\((\\d+\\.\\d\\d) s\\)\r");
  std::vector<double> shown;
  for (std::sregex_iterator match(run.output.begin(), run.output.end(), ticking), end; match != end;
       ++match)
    shown.push_back(std::stod((*match)[1]));
  // A redraw comes every quarter of a second: at least one in the fit.
  ASSERT_GE(shown.size(), 1u) << run.output;
  EXPECT_GT(shown.front(), 0) << run.output;
  for (std::size_t i = 1; i < shown.size(); ++i)
    EXPECT_GT(shown[i], shown[i - 1]) << run.output;
  const std::vector<std::string> lines = terminal_lines(run.output);
  ASSERT_EQ(lines.size(), 5u) << run.output;
  EXPECT_EQ(lines[2].rfind("fitting the implicit function .. to 25000 points (took ", 0), 0u) << lines[2];
}

TEST(Feedback, QuietTerminalShowsNothing)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  Options terminal;
  terminal.terminal = true;
  const Outcome run = dir.run({"-q"}, terminal);
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.output, "");
}

// A stage that fails ends its line first: the error stands on a line of its own.
TEST(Feedback, ErrorAtATerminalHasItsOwnLine)
{
  Workdir dir;
  dir.write_input("# no points\n");
  Options terminal;
  terminal.terminal = true;
  const Outcome run = dir.run(terminal);
  EXPECT_EQ(run.status, 1) << describe(run);
  const std::vector<std::string> lines = terminal_lines(run.output);
  ASSERT_EQ(lines.size(), 2u) << run.output;
  EXPECT_EQ(lines[0].rfind("reading data/kitten.xyz ..", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Error: no points in data/kitten.xyz");
}

} // namespace

namespace {

// How a run's mesh reached its name, from an strace log of the run: whether
// the file renamed into place had been synced (fsync or fdatasync on its
// descriptor, still open on it) before the rename, and what was renamed.
struct Placing
{
  bool renamed = false;
  bool synced_before = false;
  std::string from, to;
};

Placing placing_in(const std::string& trace)
{
  static const std::regex opened(R"re(openat\(AT_FDCWD, "([^"]*)", [^)]*\) = (\d+))re");
  static const std::regex closed(R"re(close\((\d+)\)\s+= 0)re");
  static const std::regex synced(R"re((?:fsync|fdatasync)\((\d+)\)\s+= 0)re");
  static const std::regex renamed(
      R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)"(?:, \w+)?\)\s+= 0)re");
  std::map<std::string, std::string> path_of; // open descriptors
  std::set<std::string> synced_paths;
  Placing placing;
  std::smatch match;
  for (const std::string& line : split_lines(trace))
    if (std::regex_search(line, match, opened))
    {
      path_of[match[2]] = match[1];
      synced_paths.erase(match[1]);
    }
    else if (std::regex_search(line, match, closed))
      path_of.erase(match[1]);
    else if (std::regex_search(line, match, synced) && path_of.count(match[1]))
      synced_paths.insert(path_of[match[1]]);
    else if (std::regex_search(line, match, renamed) && !placing.renamed)
    {
      placing.renamed = true;
      placing.from = match[1];
      placing.to = match[2];
      placing.synced_before = synced_paths.count(placing.from) > 0;
    }
  return placing;
}

struct Synced_output
{
  const char* name;
  std::vector<std::string> arguments;
  std::string output;
};

void PrintTo(const Synced_output& output, std::ostream* out) { *out << output.name; }

class SyncedOutput : public ::testing::TestWithParam<Synced_output>
{
};

} // namespace

// A power cut between the rename and the disk's taking the data can leave an
// empty file under the mesh's name: the data must be on the disk first.
TEST_P(SyncedOutput, OnTheDiskBeforeItsRename)
{
  Workdir dir;
  dir.write_input(sphere_points(2000));
  Options traced;
  traced.arguments = GetParam().arguments;
  traced.through = {"strace", "-f", "-qq", "-o", (dir.root() / "trace.txt").string(),
                    "-e", "trace=openat,close,fsync,fdatasync,rename,renameat,renameat2"};
  const Outcome run = dir.run(traced);
  ASSERT_EQ(run.status, 0) << describe(run);
  ASSERT_TRUE(fs::exists(dir.root() / GetParam().output));
  const Placing placing = placing_in(read_file(dir.root() / "trace.txt"));
  ASSERT_TRUE(placing.renamed) << "no rename in the trace";
  EXPECT_EQ(placing.to, GetParam().output);
  EXPECT_NE(placing.from.find(".surfrecon-"), std::string::npos) << placing.from;
  EXPECT_TRUE(placing.synced_before) << placing.from << " renamed unsynced";
}

INSTANTIATE_TEST_SUITE_P(
    Written, SyncedOutput,
    ::testing::Values(Synced_output{"Off", {}, output_name},
                      Synced_output{"Ply", {"-o", "mesh.ply"}, "mesh.ply"},
                      Synced_output{"InAFolder", {"-o", "data/mesh.off"}, "data/mesh.off"}),
    [](const auto& info) { return std::string(info.param.name); });
