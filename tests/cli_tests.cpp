// surfrecon as users meet it from the command line: arguments and their
// errors, the name of the mesh it writes, each input and output format, the
// write that is all or nothing, and what it says while it runs.

#include "harness.h"
#include "mesh_files.h"
#include "mesh_quality.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/polygon_soup_io.h>
#include <CGAL/IO/read_xyz_points.h>
#include <CGAL/IO/write_off_points.h>
#include <CGAL/IO/write_ply_points.h>
#include <CGAL/Point_with_normal_3.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/property_map.h>

#include <regex>

using namespace harness;

namespace {

typedef CGAL::Epick Kernel;
typedef Kernel::Point_3 Point;
typedef CGAL::Point_with_normal_3<Kernel> Point_with_normal;
typedef CGAL::Surface_mesh<Point> Mesh;
namespace PMP = CGAL::Polygon_mesh_processing;

const std::string sphere_xyz = sphere_points(2000, 17);
const char* const pinned_clock = "2024-01-01 00:00:00";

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
  EXPECT_TRUE(dir.files().empty());
  EXPECT_LT(run.seconds, 1.0) << "work was done before the refusal";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageError,
    ::testing::Values(
        Usage_error{"UnknownOption", {"--smoothness", "2"}, "--smoothness"},
        Usage_error{"MissingValue", {"data/kitten.xyz", "--angle"}, "--angle"},
        Usage_error{"NotANumber", {"--radius", "wide"}, "--radius"},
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
        Usage_error{"NegativeNeighbours", {"--estimate-normals", "--neighbours", "-1"}, "--neighbours"}),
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
  for (const char* option : {"INPUT", "--output", "--angle", "--radius", "--distance", "--quiet",
                             "--verbose", "--version"})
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
                   "Error: cannot read file scan.ply\n"},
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
        Failed_run{"UnknownInputFormat", {"scan.las"},
                   [](const Workdir& dir) { write_file(dir.root() / "scan.las", sphere_xyz); },
                   "Error: cannot read file scan.las: unknown format; use .xyz, .pwn, .ply or "
                   ".off\n"},
        Failed_run{"UnknownOutputFormat", {"-o", "out/mesh.vtk"}, [](const Workdir&) {},
                   "Error: cannot write file out/mesh.vtk: unknown format; use .off, .ply, .obj "
                   "or .stl\n"},
        Failed_run{"MissingOutputFolder", {"-o", "nowhere/mesh.ply"}, [](const Workdir&) {},
                   "Error: cannot write file nowhere/mesh.ply\n"},
        Failed_run{"OutputIsTheInput", {"scan.off", "-o", "./scan.off"},
                   [](const Workdir& dir) {
                     write_file(dir.root() / "scan.off", "OFF\n0 0 0\n");
                   },
                   "Error: cannot write file ./scan.off: it is the input; name another with -o\n"},
        Failed_run{"InputFailsOutputKept", {"-o", "out/mesh.ply"},
                   [](const Workdir& dir) { dir.write_input("points follow\n"); },
                   "Error line 1 of file (expected point coordinates)\n"
                   "Error: cannot read file data/kitten.xyz\n"}),
    [](const ::testing::TestParamInfo<Failed_run>& info) { return std::string(info.param.name); });

// A PLY that stops half way names itself after the library's own line.
TEST(NamedFailure, TruncatedBinaryPly)
{
  Workdir dir;
  const fs::path scan = dir.root() / "scan.ply";
  ASSERT_TRUE(CGAL::IO::write_PLY(scan.string(), sphere_with_normals(),
                                  CGAL::parameters::normal_map(
                                      CGAL::make_normal_of_point_with_normal_map(Point_with_normal()))
                                      .use_binary_mode(true)));
  fs::resize_file(scan, fs::file_size(scan) / 2);
  const Outcome run = dir.run({"scan.ply"});
  EXPECT_EQ(run.status, 1) << describe(run);
  const std::vector<std::string> lines = split_lines(run.error);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Error: cannot read file scan.ply");
  EXPECT_LE(lines.size(), 2u) << run.error;
  EXPECT_EQ(dir.files(), std::set<std::string>{"scan.ply"});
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
  pinned.fixed_time = pinned_clock;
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
  pinned.fixed_time = pinned_clock;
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
  EXPECT_EQ(run.error, "Error: cannot write file out/mesh.obj\n");
  EXPECT_EQ(dir.files(), (std::set<std::string>{"out", "out/mesh.obj"}));
  EXPECT_EQ(read_file(dir.root() / "out" / "mesh.obj"), "an earlier mesh\n");
}

// --- What it says while it runs ---------------------------------------------

const std::regex stage_line(
    "(reading data/kitten.xyz \\.\\. 2000 points|checking the points \\.\\. done|fitting the "
    "implicit function \\.\\. done|meshing its surface \\.\\. \\d+ vertices|writing "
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
                                          "(\\d+\\.\\d), (\\d+) boundary edges, 1 part")))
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

TEST(Feedback, TerminalShowsEachStageAndTheLiveCount)
{
  Workdir dir;
  dir.write_input(sphere_xyz);
  Options terminal;
  terminal.terminal = true;
  // A fine mesh, to keep the mesher busy for a second or two.
  const Outcome run = dir.run({"--distance", "0.02"}, terminal);
  ASSERT_EQ(run.status, 0) << describe(run);
  const std::vector<std::string> lines = terminal_lines(run.output);
  ASSERT_EQ(lines.size(), 5u) << run.output;
  EXPECT_EQ(lines[0].rfind("reading data/kitten.xyz .. 2000 points (took ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[3].rfind("meshing its surface .. ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("writing kitten_poisson-20-30-0.02.off .. done (took ", 0), 0u) << lines[4];
  // The meshing line was redrawn with a growing count before it ended.
  EXPECT_TRUE(std::regex_search(run.output, std::regex("\r\033\\[Kmeshing its surface \\.\\. \\d+ vertices "
                                                       "\\(\\d+\\.\\d\\d s\\)\r")))
      << run.output;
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
