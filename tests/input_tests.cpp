// What surfrecon accepts in data/kitten.xyz, and how every failing run ends:
// status 1, one line of its own on standard error (after the library's, where
// the library has one), no output file made and an earlier one left as it was.

#include "harness.h"

#include <regex>

using namespace harness;

namespace {

// A 2,000-point unit sphere: the smallest that meshes reliably.
const std::vector<std::string>& sphere_lines()
{
  static const std::vector<std::string> lines = split_lines(sphere_points(2000));
  return lines;
}

// The sphere's lines, each passed through `edit`, joined with `end`.
std::string sphere_with(const std::function<std::string(const std::string&, std::size_t)>& edit,
                        const std::string& end = "\n")
{
  std::string text;
  for (std::size_t i = 0; i < sphere_lines().size(); ++i)
    text += edit(sphere_lines()[i], i) + end;
  return text;
}

std::string sphere_text() { return sphere_with([](const std::string& line, std::size_t) { return line; }); }

// The sphere with `line` inserted so that it becomes line number `number`.
std::string sphere_with_line(std::size_t number, const std::string& line)
{
  return sphere_with([&](const std::string& original, std::size_t i) {
    return i + 1 == number ? line + "\n" + original : original;
  });
}

// The position alone, "x y z", of a line of the sphere.
std::string position_of(const std::string& line)
{
  std::istringstream values(line);
  std::string x, y, z;
  values >> x >> y >> z;
  return x + " " + y + " " + z;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Accepted
{
  const char* name;
  std::function<std::string()> input;
};

void PrintTo(const Accepted& input, std::ostream* out) { *out << input.name; }

class AcceptedInput : public ::testing::TestWithParam<Accepted>
{
};

TEST_P(AcceptedInput, MeshesSilently)
{
  Workdir dir;
  dir.write_input(GetParam().input());
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
  const std::string mesh = read_file(dir.output());
  ASSERT_EQ(mesh.rfind("OFF\n", 0), 0u) << mesh.substr(0, 40);
  EXPECT_GT(std::stoul(mesh.substr(4)), 100u) << "vertex count of " << mesh.substr(0, 40);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AcceptedInput,
    ::testing::Values(
        Accepted{"Plain", sphere_text},
        // A count on line 1 is skipped and never compared with the points.
        Accepted{"CountLineNeverCompared", [] { return "2\n" + sphere_text(); }},
        Accepted{"CommentsAndBlankLines",
                 [] {
                   return "# a sphere\n\n   # indented with spaces\n" +
                          sphere_with([](const std::string& line, std::size_t i) {
                            return i % 100 == 0 ? line + "\n\n# every hundredth\n   " : line;
                          });
                 }},
        Accepted{"SpacesAroundValues",
                 [] {
                   return sphere_with([](const std::string& line, std::size_t) {
                     return "   " + replace_all(line, " ", "    ") + "  ";
                   });
                 }},
        Accepted{"TabsBetweenValues",
                 [] {
                   return sphere_with([](const std::string& line, std::size_t) {
                     return replace_all(line, " ", "\t") + "\t";
                   });
                 }},
        Accepted{"CarriageReturns", [] { return sphere_with(
                                             [](const std::string& line, std::size_t) { return line; },
                                             "\r\n"); }},
        Accepted{"ValuesAfterTheSixthIgnored",
                 [] {
                   return sphere_with([](const std::string& line, std::size_t) {
                     return line + " 7 8 9 trailing words";
                   });
                 }},
        Accepted{"SomeNormalsMissing",
                 [] {
                   return sphere_with([](const std::string& line, std::size_t i) {
                     return i % 2 ? line : position_of(line);
                   });
                 }},
        // The volume test must look past a degenerate start of the file.
        Accepted{"DegenerateFirstPoints",
                 [] {
                   const std::string first = sphere_lines().front();
                   return first + "\n" + first + "\n" + sphere_text();
                 }},
        Accepted{"NoFinalLineEnd",
                 [] {
                   std::string text = sphere_text();
                   text.pop_back();
                   return text;
                 }}),
    [](const ::testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

// A failed run, and what it must print: either whole lines, or, where the
// first line is the library's reader's, the start of that line.
struct Refused
{
  const char* name;
  std::function<std::string()> input;
  std::string error;           // the whole of standard error
  std::string reader_line = ""; // when set, stderr is this line's start, then `error`
};

void PrintTo(const Refused& input, std::ostream* out) { *out << input.name; }

class RefusedInput : public ::testing::TestWithParam<Refused>
{
};

TEST_P(RefusedInput, FailsWithOneLineAndKeepsEarlierOutput)
{
  Workdir dir;
  dir.write_input(GetParam().input());
  write_file(dir.output(), "an earlier mesh\n");
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.output, "");
  if (GetParam().reader_line.empty())
    EXPECT_EQ(run.error, GetParam().error);
  else
  {
    const std::size_t end = run.error.find('\n');
    ASSERT_NE(end, std::string::npos) << run.error;
    EXPECT_EQ(run.error.substr(0, GetParam().reader_line.size()), GetParam().reader_line)
        << run.error;
    EXPECT_EQ(run.error.substr(end + 1), GetParam().error);
  }
  EXPECT_EQ(read_file(dir.output()), "an earlier mesh\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

const std::string no_points = "Error: no points in data/kitten.xyz\n";
const std::string flat = "Error: the points of data/kitten.xyz lie in one plane\n";
const std::string no_normals =
    "Error: no normals in data/kitten.xyz; run with --estimate-normals to estimate them\n";

std::string positions_only()
{
  return sphere_with([](const std::string& line, std::size_t) { return position_of(line); });
}

// A 20 by 20 grid in the plane x + y + z = 1, oriented; sixteenths are exact
// in decimal, so the points are exactly coplanar.
std::string plane_grid()
{
  std::string text;
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j)
      text += std::to_string(i / 16.0) + " " + std::to_string(j / 16.0) + " " +
              std::to_string(1 - i / 16.0 - j / 16.0) + " 0.57735 0.57735 0.57735\n";
  return text;
}

// The sphere scaled by `scale` and moved by `offset` on every axis, its
// normals scaled by `normal_scale`.
std::string transformed_sphere(double scale, double offset, double normal_scale = 1)
{
  return sphere_with([=](const std::string& line, std::size_t) {
    std::istringstream values(line);
    double v[6];
    for (double& value : v)
      values >> value;
    char text[256];
    std::snprintf(text, sizeof text, "%.17g %.17g %.17g %.17g %.17g %.17g", v[0] * scale + offset,
                  v[1] * scale + offset, v[2] * scale + offset, v[3] * normal_scale,
                  v[4] * normal_scale, v[5] * normal_scale);
    return std::string(text);
  });
}

// The eight corners of a cube of side 2 * half_side, normals outward.
std::string cube_corners(double half_side, double offset = 0)
{
  std::string text;
  for (int corner = 0; corner < 8; ++corner)
  {
    const int sx = corner & 1 ? 1 : -1, sy = corner & 2 ? 1 : -1, sz = corner & 4 ? 1 : -1;
    char line[256];
    std::snprintf(line, sizeof line, "%.17g %.17g %.17g %d %d %d\n", offset + sx * half_side,
                  offset + sy * half_side, offset + sz * half_side, sx, sy, sz);
    text += line;
  }
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    MalformedLines, RefusedInput,
    ::testing::Values(
        Refused{"TwoValuesOnLine3", [] { return sphere_with_line(3, "1.0 2.0"); }, cannot_read,
                "Error line 3 of file"},
        Refused{"NormalBegunNotFinished", [] { return sphere_with_line(2, "0 0 1 0.5"); },
                cannot_read, "Error line 2 of file"},
        Refused{"NormalMissingItsLastValue", [] { return sphere_with_line(7, "0 0 1 0.5 0.5"); },
                cannot_read, "Error line 7 of file"},
        Refused{"CountAfterAComment", [] { return "# count next\n2\n" + sphere_text(); },
                cannot_read, "Error line 2 of file"},
        Refused{"CommentIndentedWithTab", [] { return "\t# comment\n" + sphere_text(); },
                cannot_read, "Error line 1 of file"},
        Refused{"LineOfOnlyATab", [] { return sphere_with_line(4, "\t"); }, cannot_read,
                "Error line 4 of file"},
        Refused{"LineOfOnlyACarriageReturn", [] { return sphere_with_line(4, "\r"); }, cannot_read,
                "Error line 4 of file"},
        Refused{"SkippedLinesAreCounted", [] { return "# one\n\n1 2 three\n" + sphere_text(); },
                cannot_read, "Error line 3 of file"},
        Refused{"WordsOnLine1", [] { return "points follow\n" + sphere_text(); }, cannot_read,
                "Error line 1 of file"},
        Refused{"CommaSeparated", [] { return sphere_with_line(5, "0.1,0.2,0.3,0,0,1"); },
                cannot_read, "Error line 5 of file"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    UnusablePoints, RefusedInput,
    ::testing::Values(
        Refused{"EmptyFile", [] { return std::string(); }, no_points},
        Refused{"CommentsOnly", [] { return join_lines({"# nothing", "", "   # here"}); }, no_points},
        Refused{"CountOnly", [] { return join_lines({"5"}); }, no_points},
        Refused{"OnePoint", [] { return join_lines({"0 0 0 0 0 1"}); }, flat},
        Refused{"TwoPoints", [] { return join_lines({"0 0 0 0 0 1", "1 0 0 0 0 1"}); }, flat},
        Refused{"ThreePoints", [] { return join_lines({"0 0 0 0 0 1", "1 0 0 0 0 1", "0 1 0 0 0 1"}); },
                flat},
        Refused{"Coplanar", plane_grid, flat},
        Refused{"Collinear",
                [] {
                  std::string text;
                  for (int i = 0; i < 500; ++i)
                    text += std::to_string(i) + " " + std::to_string(2 * i) + " " +
                            std::to_string(-i) + " 0 0 1\n";
                  return text;
                },
                flat},
        Refused{"Coincident",
                [] {
                  std::string text;
                  for (int i = 0; i < 500; ++i)
                    text += "0.5 0.25 2 0 0 1\n";
                  return text;
                },
                flat},
        Refused{"PositionsOnly", positions_only, no_normals},
        Refused{"AllNormalsNull",
                [] {
                  return sphere_with([](const std::string& line, std::size_t) {
                    return position_of(line) + " 0 0 -0";
                  });
                },
                no_normals},
        // The solve fails cleanly; the library says so itself.
        Refused{"HugeNormals", [] { return transformed_sphere(1, 0, 1e160); },
                "Error: cannot solve Poisson equation\n"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// Points the library cannot reconstruct from: stray points far from the rest
// (the mesher covers a blob around them instead, or never ends), sizes its
// arithmetic cannot hold (hangs, floating-point traps), and normals too short
// for the mesher to find the surface (it never ends).
const std::string stray_one = "Error: stray points in data/kitten.xyz (1 far from the rest); run with --remove-outliers to drop them\n";
const std::string too_far =
    "Error: the points of data/kitten.xyz are too small for their distance from the origin; "
    "move them nearer to it\n";

INSTANTIATE_TEST_SUITE_P(
    OutOfReach, RefusedInput,
    ::testing::Values(
        Refused{"StrayPoint", [] { return sphere_with_line(100, "50 0.1 0.2 1 0 0"); }, stray_one},
        Refused{"StrayPointFarAway", [] { return sphere_with_line(1, "1e8 0.1 0.2 0 0 1"); },
                stray_one},
        Refused{"StrayPointAtTheEndOfDoubles", [] { return sphere_text() + "1e308 0 -1e308 1 0 0\n"; },
                stray_one},
        Refused{"StrayPointsTogether",
                [] { return sphere_text() + join_lines({"40 0 0 1 0 0", "40.1 0 0 0 1 0", "40 0.1 0 0 0 1"}); },
                "Error: stray points in data/kitten.xyz (3 far from the rest); run with --remove-outliers to drop them\n"},
        Refused{"TooLarge", [] { return cube_corners(1e40); },
                "Error: the points of data/kitten.xyz span 2e+40; scale them to a size between "
                "1e-10 and 1e+30\n"},
        Refused{"SphereTooLarge", [] { return transformed_sphere(1e160, 0); },
                "Error: the points of data/kitten.xyz span 1.99934e+160; scale them to a size "
                "between 1e-10 and 1e+30\n"},
        Refused{"TooSmall", [] { return cube_corners(1e-12); },
                "Error: the points of data/kitten.xyz span 2e-12; scale them to a size between "
                "1e-10 and 1e+30\n"},
        Refused{"TooFewPoints", [] { return sphere_points(9); },
                "Error: too few points in data/kitten.xyz (9); the reconstruction needs at least 10\n"},
        Refused{"TooSmallForTheirPlace", [] { return transformed_sphere(1e-3, 1e9); }, too_far},
        Refused{"TinySphereAwayFromTheOrigin", [] { return transformed_sphere(1e-9, 1); }, too_far},
        Refused{"OneNormalFarLonger", [] { return sphere_with_line(5, "0.6 0 0.8 0 1e20 0"); },
                "Error: a normal in data/kitten.xyz is over a million times longer than most (a "
                "component of 1e+20); shorten or remove it\n"},
        Refused{"NormalsTooShort", [] { return transformed_sphere(1, 0, 1e-200); },
                "Error: the normals of data/kitten.xyz are too short (components up to "
                "9.99822e-201); give them lengths near 1\n"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST(ReadFailure, MissingFileGivesOneLine)
{
  Workdir dir;
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, cannot_read);
  EXPECT_TRUE(dir.files().empty());
}

// Something stands at data/kitten.xyz that cannot be read as a file.
struct Unreadable
{
  const char* name;
  std::function<void(const fs::path&)> make;
};

void PrintTo(const Unreadable& input, std::ostream* out) { *out << input.name; }

class UnreadableInput : public ::testing::TestWithParam<Unreadable>
{
};

TEST_P(UnreadableInput, FailsWithOneLineAndKeepsEarlierOutput)
{
  Workdir dir;
  GetParam().make(dir.input());
  write_file(dir.output(), "an earlier mesh\n");
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, cannot_read);
  EXPECT_EQ(read_file(dir.output()), "an earlier mesh\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

// File permissions do not stop root, which runs CI; a link to itself cannot
// be opened by anyone.
INSTANTIATE_TEST_SUITE_P(
    ReadFailure, UnreadableInput,
    ::testing::Values(Unreadable{"Directory", [](const fs::path& path) { fs::create_directory(path); }},
                      Unreadable{"LinkToItself",
                                 [](const fs::path& path) { fs::create_symlink("kitten.xyz", path); }}),
    [](const ::testing::TestParamInfo<Unreadable>& info) { return std::string(info.param.name); });

// The library's own precondition and assertion failures end the run with a
// line that begins with its message, not with an abort and a core dump.
TEST(LibraryFailure, ReportedInOneLine)
{
  Workdir dir;
  dir.write_input(transformed_sphere(1e-7, 1));
  write_file(dir.output(), "an earlier mesh\n");
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_TRUE(std::regex_match(run.error, std::regex("Error: reconstruction failed: CGAL ERROR: [^\n]+\n")))
      << run.error;
  EXPECT_EQ(read_file(dir.output()), "an earlier mesh\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

const std::string cannot_write = "Error: cannot write file kitten_poisson-20-30-0.375.off\n";

TEST(WriteFailure, OutputPathTakenByADirectory)
{
  Workdir dir;
  dir.write_input(sphere_text());
  fs::create_directory(dir.output());
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, cannot_write);
  EXPECT_TRUE(fs::is_directory(dir.output()));
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

// A full disk: the writer fails part way, its partial file is removed and
// the earlier output is untouched.
TEST(WriteFailure, DiskFullKeepsEarlierOutput)
{
  Workdir dir;
  dir.write_input(sphere_text());
  write_file(dir.output(), "an earlier mesh\n");
  Options full_disk;
  full_disk.file_size_limit = 4096;
  const Outcome run = dir.run(full_disk);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, cannot_write);
  EXPECT_EQ(read_file(dir.output()), "an earlier mesh\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

} // namespace
