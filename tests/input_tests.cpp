// What surfrecon accepts in data/kitten.xyz, and how every failing run ends:
// status 1, one line of its own on standard error, naming the file and the
// line at fault, no output file made and an earlier one left as it was.

#include "harness.h"

#include <cmath>
#include <regex>

#include <sys/stat.h>

using namespace harness;

namespace {

// A 2,000-point unit sphere: the smallest that meshes reliably.
const std::vector<std::string>& sphere_lines()
{
  // The local static is filled on the first call and shared from then on, so the 2,000 points are
  // sampled once for the whole test process. Callers get a const reference and build edited copies
  // from it.
  static const std::vector<std::string> lines = split_lines(sphere_points(2000));
  return lines;
}

// The sphere's lines, each passed through `edit`, joined with `end`.
std::string sphere_with(const std::function<std::string(const std::string&, std::size_t)>& edit,
                        const std::string& end = "\n")
{
  // `edit` receives a zero-based index, so file line n is index n - 1. What it returns may hold
  // line breaks of its own, which is how one edit can add whole lines. `end` follows the last line
  // too, so the text closes with a line end.
  std::string text;
  for (std::size_t i = 0; i < sphere_lines().size(); ++i)
    text += edit(sphere_lines()[i], i) + end;
  return text;
}

// The identity edit gives the lines back unchanged but for the "\n" after the last one;
// NoFinalLineEnd relies on that when it cuts one character.
std::string sphere_text() { return sphere_with([](const std::string& line, std::size_t) { return line; }); }

// The sphere with `line` inserted so that it becomes line number `number`.
std::string sphere_with_line(std::size_t number, const std::string& line)
{
  // The new line goes in front of the original at that place: for number 3, index 2 yields the new
  // line, "\n", then the old third line, and the text grows to 2,001 lines. `number` must lie
  // between 1 and 2000; outside that range nothing is inserted and nothing reports it.
  return sphere_with([&](const std::string& original, std::size_t i) {
    return i + 1 == number ? line + "\n" + original : original;
  });
}

// The position alone, "x y z", of a line of the sphere.
std::string position_of(const std::string& line)
{
  // The values are taken as words, not as numbers, so the digits come through exactly as sampled,
  // with no second rounding.
  std::istringstream values(line);
  std::string x, y, z;
  values >> x >> y >> z;
  return x + " " + y + " " + z;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
  // The search goes on behind the text just put in. That lets a replacement contain what it
  // replaces: " " becomes "    " without the new blanks being found again. `from` must not be
  // empty, for an empty string is found at each position and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One input that must mesh without a word. The text is held as a function, so it is built inside
// the test that needs it and not while the tests are being registered.
struct Accepted
{
  // This becomes the last part of the test's name, through the lambda that closes the
  // instantiation. GoogleTest wants such names unique within it and made of letters, digits and
  // underscores.
  const char* name;
  std::function<std::string()> input;
};

// GoogleTest finds this overload by the argument's type when it prints a parameter. Without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const Accepted& input, std::ostream* out) { *out << input.name; }

// The fixture has no state; it ties the parameter type to the suite's name. The working directory
// is made in the test body, so no two cases share files.
class AcceptedInput : public ::testing::TestWithParam<Accepted>
{
};

TEST_P(AcceptedInput, MeshesSilently)
{
  Workdir dir;
  dir.write_input(GetParam().input());
  // With no arguments the program reads data/kitten.xyz and names the output itself, so this
  // checks the default paths as well as the reader.
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.output, "");
  // `files()` leaves out data/ and the input, so this set also proves that no temporary file stays
  // behind.
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
  const std::string mesh = read_file(dir.output());
  // `rfind` from position 0 can match at the very start and nowhere else, which makes it a prefix
  // test. It is an ASSERT because the next line cuts the text at 4 and parses a number there, and
  // would throw on an empty or foreign file.
  ASSERT_EQ(mesh.rfind("OFF\n", 0), 0u) << mesh.substr(0, 40);
  // `stoul` stops at the first character that is no digit, so it reads just the first count after
  // the signature. The floor of 100 catches a run that succeeds with a nearly empty mesh.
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
                            // Twenty of the 2,000 points are followed by an empty line, a comment
                            // and three blanks. The line end that `sphere_with` adds closes those
                            // blanks into a line of their own, so a line of spaces is covered too.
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
        Accepted{"WordsAfterTheValuesIgnored",
                 [] {
                   // Words are ignored after six values but not after three: WordAfterThePosition
                   // below expects "1 2 3 four" to be refused, since the fourth word stands where
                   // a normal would begin.
                   return sphere_with([](const std::string& line, std::size_t) {
                     return line + " trailing words";
                   });
                 }},
        Accepted{"SomeNormalsMissing",
                 [] {
                   // Even indexes lose their normal, so the very first point has none and half of
                   // the points still do. The run must go on with such a mix; it is refused when
                   // no point has a usable normal, as in PositionsOnly.
                   return sphere_with([](const std::string& line, std::size_t i) {
                     return i % 2 ? line : position_of(line);
                   });
                 }},
        // The volume test must look past a degenerate start of the file.
        Accepted{"DegenerateFirstPoints",
                 [] {
                   // The sphere begins with the same line, so the file opens with three coincident
                   // points. They span no volume, and a test that looked at just the first few
                   // points would call the whole set flat.
                   const std::string first = sphere_lines().front();
                   return first + "\n" + first + "\n" + sphere_text();
                 }},
        // Blanks of any kind make a blank line, and may stand before a comment.
        Accepted{"LinesOfTabsAndCarriageReturns",
                 [] { return "\t# comment\n\t\n\r\n \t \r\n" + sphere_with_line(4, "\t"); }},
        // The longest line read: a point padded with blanks to the limit.
        Accepted{"LineAtTheLengthLimit",
                 [] {
                   // The padding brings the line to exactly 4096 bytes, its line end not counted.
                   // LinePastTheLengthLimit adds one blank more and must be refused, so the two
                   // cases pin the limit from both sides. The inserted point repeats the first
                   // one, which is accepted as well.
                   const std::string line = sphere_lines()[0];
                   return sphere_with_line(9, line + std::string(4096 - line.size(), ' '));
                 }},
        Accepted{"TinyValuesKept",
                 [] { return sphere_with_line(6, position_of(sphere_lines()[0]) + " 4.9e-324 -1e-320 1"); }},
        Accepted{"NoFinalLineEnd",
                 [] {
                   std::string text = sphere_text();
                   text.pop_back();
                   return text;
                 }}),
    [](const ::testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

// A failed run, and the whole of what it must print.
struct Refused
{
  const char* name;
  std::function<std::string()> input;
  std::string error;
};

void PrintTo(const Refused& input, std::ostream* out) { *out << input.name; }

class RefusedInput : public ::testing::TestWithParam<Refused>
{
};

TEST_P(RefusedInput, FailsWithOneLineAndKeepsEarlierOutput)
{
  Workdir dir;
  dir.write_input(GetParam().input());
  // An earlier mesh stands at the output path before the run. A program that opened its output for
  // writing before it had checked the input would empty this file.
  write_file(dir.output(), "an earlier mesh\n");
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.output, "");
  // The text must match to the last character, line end included, so stray messages from a library
  // would fail the test as well.
  EXPECT_EQ(run.error, GetParam().error);
  EXPECT_EQ(read_file(dir.output()), "an earlier mesh\n");
  // The name of the earlier mesh is the whole set: a temporary file left by the failed run would
  // show up here.
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

const std::string cannot_read_sample = "Error: cannot read file data/kitten.xyz: ";

std::string bad_line(int number)
{
  // Lines are numbered from 1 and comments, blank lines and a count are all numbered. In
  // SkippedLinesAreCounted, "# one" and an empty line come first, so the bad line is number 3.
  return cannot_read_sample + "line " + std::to_string(number) +
         " is not \"x y z\" or \"x y z nx ny nz\"\n";
}

std::string not_finite(int number)
{
  // This is the answer for words that read as a number but have no finite value: nan, -inf, and
  // 1e309, which is past the largest double of about 1.8e308. Words that are no number at all get
  // the message of `bad_line`.
  return cannot_read_sample + "line " + std::to_string(number) +
         " holds a value that is not a finite number\n";
}

const std::string no_points = "Error: no points in data/kitten.xyz\n";
// One message serves whatever spans no volume: a plane, a line, a single place, and any set of
// three points or fewer.
const std::string flat = "Error: the points of data/kitten.xyz lie in one plane\n";
const std::string no_normals = no_normals_line("data/kitten.xyz");

std::string positions_only()
{
  return sphere_with([](const std::string& line, std::size_t) { return position_of(line); });
}

// A 20 by 20 grid in the plane x + y + z = 1, oriented; sixteenths are exact
// in decimal, so the points are exactly coplanar.
std::string plane_grid()
{
  // `to_string` writes six decimals and a sixteenth needs four at most (1/16 is 0.0625), so
  // nothing is rounded. A step such as 1/128, which is 0.0078125, would lose its last digit and
  // lift points off the plane. The indexes reach 19, so coordinates run up to 1.1875 and z goes
  // down to -1.375.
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
  // Scaling comes before the move: with scale 1e-3 and offset 1e9, a coordinate of 1 becomes
  // 1000000000.001. The line must hold all six values, position first and normal after, as the
  // sampled sphere's lines do.
  return sphere_with([=](const std::string& line, std::size_t) {
    std::istringstream values(line);
    double v[6];
    for (double& value : v)
      values >> value;
    // A double printed with %.17g takes at most 24 characters, so six of them with five blanks and
    // the final zero need 150 bytes of the 256.
    char text[256];
    // Seventeen significant digits bring back the same double when read. Fewer would flatten a
    // small sphere far from the origin: at 1e9, six digits would print the same number for all
    // points.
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
    // Bits 0, 1 and 2 of `corner` choose the signs of x, y and z. Corner 5 is binary 101, which
    // gives x and z positive and y negative.
    const int sx = corner & 1 ? 1 : -1, sy = corner & 2 ? 1 : -1, sz = corner & 4 ? 1 : -1;
    char line[256];
    // The three signs double as the normal, which points away from the centre along the diagonal.
    // Its length is the square root of 3, not 1.
    std::snprintf(line, sizeof line, "%.17g %.17g %.17g %d %d %d\n", offset + sx * half_side,
                  offset + sy * half_side, offset + sz * half_side, sx, sy, sz);
    text += line;
  }
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    MalformedLines, RefusedInput,
    ::testing::Values(
        Refused{"TwoValuesOnLine3", [] { return sphere_with_line(3, "1.0 2.0"); }, bad_line(3)},
        Refused{"NormalBegunNotFinished", [] { return sphere_with_line(2, "0 0 1 0.5"); }, bad_line(2)},
        Refused{"NormalMissingItsLastValue", [] { return sphere_with_line(7, "0 0 1 0.5 0.5"); },
                bad_line(7)},
        Refused{"UnreadableNormal", [] { return sphere_with_line(7, "1 2 3 a b c"); }, bad_line(7)},
        Refused{"WordAfterThePosition", [] { return sphere_with_line(5, "1 2 3 four"); }, bad_line(5)},
        Refused{"CountAfterAComment", [] { return "# count next\n2\n" + sphere_text(); }, bad_line(2)},
        Refused{"CountOnLine1FollowedByWords", [] { return "2000 points\n" + sphere_text(); }, bad_line(1)},
        Refused{"SkippedLinesAreCounted", [] { return "# one\n\n1 2 three\n" + sphere_text(); },
                bad_line(3)},
        Refused{"WordsOnLine1", [] { return "points follow\n" + sphere_text(); }, bad_line(1)},
        Refused{"CommaSeparated", [] { return sphere_with_line(5, "0.1,0.2,0.3,0,0,1"); }, bad_line(5)},
        Refused{"TwoDecimalPoints", [] { return sphere_with_line(5, "0.1.2 0.2 0.3 0 0 1"); }, bad_line(5)},
        Refused{"NotANumber", [] { return sphere_with_line(8, "0.1 nan 0.3 0 0 1"); }, not_finite(8)},
        Refused{"Infinity", [] { return sphere_with_line(8, "0.1 0.2 -inf 0 0 1"); }, not_finite(8)},
        Refused{"PastTheLargestDouble", [] { return sphere_with_line(8, "1e309 0.2 0.3 0 0 1"); },
                not_finite(8)},
        Refused{"NormalNotFinite", [] { return sphere_with_line(11, "0.1 0.2 0.3 0 NaN 1"); },
                not_finite(11)},
        Refused{"LinePastTheLengthLimit",
                [] {
                  // One byte past the limit: the text of the line is a readable point followed by
                  // blanks, so its length alone is what gets it refused.
                  const std::string line = sphere_lines()[0];
                  return sphere_with_line(9, line + std::string(4097 - line.size(), ' '));
                },
                cannot_read_sample + "line 9 is longer than 4096 bytes, longer than any line of points\n"},
        Refused{"NoLineEndAtAll", [] { return std::string(100000, '0'); },
                cannot_read_sample + "line 1 is longer than 4096 bytes, longer than any line of points\n"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// The sets of one, two and three points are below the minimum of 10 that TooFewPoints shows, yet
// the plane message is expected for them. The flatness check therefore has to come before the
// count of points.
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
                  // Index 3 gives "3 6 -3 0 0 1": the points follow the direction (1, 2, -1), all
                  // in whole numbers, so they are exactly on one line.
                  std::string text;
                  for (int i = 0; i < 500; ++i)
                    text += std::to_string(i) + " " + std::to_string(2 * i) + " " +
                            std::to_string(-i) + " 0 0 1\n";
                  return text;
                },
                flat},
        Refused{"Coincident",
                [] {
                  // Five hundred copies of one point: the count is ample, but the set has no
                  // extent in any direction.
                  std::string text;
                  for (int i = 0; i < 500; ++i)
                    text += "0.5 0.25 2 0 0 1\n";
                  return text;
                },
                flat},
        Refused{"PositionsOnly", positions_only, no_normals},
        Refused{"AllNormalsNull",
                [] {
                  // Normals that are present but null count as missing, the negative zero
                  // included, so the message is the one for a file without normals.
                  return sphere_with([](const std::string& line, std::size_t) {
                    return position_of(line) + " 0 0 -0";
                  });
                },
                no_normals},
        // The solve fails cleanly, in a line of ours.
        Refused{"HugeNormals", [] { return transformed_sphere(1, 0, 1e160); },
                "Error: cannot solve the Poisson equation for data/kitten.xyz; give its normals "
                "lengths near 1, or replace them with --estimate-normals\n"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// Points the library cannot reconstruct from: stray points far from the rest
// (the mesher covers a blob around them instead, or never ends), sizes its
// arithmetic cannot hold (hangs, floating-point traps), and normals too short
// for the mesher to find the surface (it never ends).
const std::string stray_one = "Error: stray points in data/kitten.xyz (1 far from the rest); run with --remove-outliers to drop them\n";
// Two cases expect this: radius 1e-3 at 1e9 and radius 1e-9 at 1. Doubles near 1e9 are about
// 1.2e-7 apart, so a small shape there keeps few distinct positions. The size limits alone would
// let both through.
const std::string too_far =
    "Error: the points of data/kitten.xyz are too small for their distance from the origin; "
    "move them nearer to it\n";

// The sizes in the messages follow from the inputs: cube corners at plus and minus 1e40 span
// 2e+40. That cube has 8 points, below the minimum of 10, so size must be checked before the
// count. The values 1.99934e+160 and 9.99822e-201 come from the sampled sphere itself, whose
// points fall just short of the full diameter and of a unit component; another sample would change
// these strings.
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

// The bare run outside a clone: the line says what that run is for.
TEST(ReadFailure, MissingSampleSaysWhatTheBareRunReads)
{
  // The fresh directory has an empty data/ folder, so it is the file that is missing and not the
  // path to it.
  Workdir dir;
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, cannot_read_sample +
                           "No such file or directory; surfrecon with no arguments reads that "
                           "file; run surfrecon INPUT for another\n");
  // An empty set shows that the run made no output, not even an empty file, before it found its
  // input missing.
  EXPECT_TRUE(dir.files().empty());
}

// Something stands at data/kitten.xyz that cannot be read as a file.
struct Unreadable
{
  const char* name;
  // Gets the path data/kitten.xyz, whose folder already exists. A relative link target is resolved
  // from that folder, so a link there to "kitten.xyz" points to itself.
  std::function<void(const fs::path&)> make;
  // The end of the line without its line end: the system's own words for a failed read, or the
  // reader's for a line that is too long.
  std::string reason;
};

void PrintTo(const Unreadable& input, std::ostream* out) { *out << input.name; }

class UnreadableInput : public ::testing::TestWithParam<Unreadable>
{
};

TEST_P(UnreadableInput, FailsWithTheSystemsReason)
{
  Workdir dir;
  GetParam().make(dir.input());
  write_file(dir.output(), "an earlier mesh\n");
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  // For /dev/zero the limit on line length is what ends the read. Without it the run would go on
  // until memory or the time limit ran out.
  EXPECT_EQ(run.error, cannot_read_sample + GetParam().reason + "\n");
  EXPECT_EQ(read_file(dir.output()), "an earlier mesh\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

// File permissions do not stop root, which runs CI; a link to itself cannot
// be opened by anyone. /dev/zero is one endless line.
INSTANTIATE_TEST_SUITE_P(
    ReadFailure, UnreadableInput,
    ::testing::Values(
        Unreadable{"Directory", [](const fs::path& path) { fs::create_directory(path); }, "Is a directory"},
        Unreadable{"LinkToItself", [](const fs::path& path) { fs::create_symlink("kitten.xyz", path); },
                   "Too many levels of symbolic links"},
        Unreadable{"LinkToDevZero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
                   "line 1 is longer than 4096 bytes, longer than any line of points"}),
    [](const ::testing::TestParamInfo<Unreadable>& info) { return std::string(info.param.name); });

// --- OFF and PLY ------------------------------------------------------------

// The sphere's points as OFF vertex lines.
std::string off_of(const std::string& xyz, const std::string& counts)
{
  return "OFF\n" + counts + "\n" + xyz;
}

// A PLY header for `count` vertices of float x y z nx ny nz, then `extra`
// property lines.
std::string ply_header(const std::string& format, std::size_t count, const std::string& extra = "")
{
  std::string text = "ply\nformat " + format + " 1.0\nelement vertex " + std::to_string(count) + "\n";
  for (const char* name : {"x", "y", "z", "nx", "ny", "nz"})
    text += std::string("property float ") + name + "\n";
  // `extra` follows the six vertex properties, so a bare property line there belongs to the
  // vertex, while text that begins with "element" opens a new element.
  return text + extra + "end_header\n";
}

std::string binary_floats(const std::vector<float>& values)
{
  // The bytes are copied in the machine's own order, which agrees with the binary_little_endian
  // header on a little-endian machine. The length is passed along because floats are full of zero
  // bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// The sphere as binary little-endian values, value `odd_index` (six a
// vertex) replaced by `odd`.
std::string binary_sphere(std::size_t odd_index = SIZE_MAX, float odd = 0)
{
  // The size before each push is the index of the value about to be added. Index 6 * 4 + 1 = 25 is
  // thus the y of the fifth vertex, which the message calls vertex 5. The default index is never
  // reached, so the sphere stays as it is.
  std::vector<float> values;
  for (const std::string& line : sphere_lines())
  {
    std::istringstream words(line);
    for (float value; words >> value;)
      values.push_back(values.size() == odd_index ? odd : value);
  }
  return binary_floats(values);
}

// One input under a file name of its own. The extension matters: plain xyz text named scan.ply is
// refused because its first line is not "ply", not read as points.
struct Named_input
{
  const char* name;
  const char* file;
  std::function<std::string()> content;
  // Left empty in the cases that must mesh, where the test does not look at it.
  std::string error; // after "Error: cannot read file FILE: "
};

void PrintTo(const Named_input& input, std::ostream* out) { *out << input.name; }

class RefusedFormat : public ::testing::TestWithParam<Named_input>
{
};

TEST_P(RefusedFormat, FailsWithOneLineFast)
{
  Workdir dir;
  write_file(dir.root() / GetParam().file, GetParam().content());
  // The file lies in the working directory and not in data/, so `files()` lists it, and it must be
  // the one entry left. The limits on time and memory apply to the child process, not to the
  // building of the content here.
  expect_refused_read(dir, GetParam().file, {GetParam().file}, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, RefusedFormat,
    ::testing::Values(
        Named_input{"OffCountPastItsVertices", "scan.off",
                    [] { return off_of(sphere_text(), "2001 0 0"); },
                    "it ends after 2000 of the 2001 vertices its header promises"},
        Named_input{"OffVertexNotFinite", "scan.off",
                    [] { return off_of(sphere_with_line(3, "0 inf 0 0 0 1"), "2001 0 0"); },
                    "line 5 holds a value that is not a finite number"},
        Named_input{"OffVertexUnreadable", "scan.off",
                    [] { return off_of(sphere_with_line(3, "0 0 zero"), "2001 0 0"); },
                    "line 5 is not a vertex \"x y z\" or \"x y z nx ny nz\""},
        Named_input{"OffWithoutCounts", "scan.off", [] { return "OFF\n" + sphere_text(); },
                    "line 2 is not the counts \"vertices faces edges\""},
        Named_input{"OffNegativeCount", "scan.off", [] { return off_of(sphere_text(), "-2 0 0"); },
                    "line 2 is not the counts \"vertices faces edges\""},
        Named_input{"OffSignature", "scan.off", [] { return "COFF\n2000 0 0\n" + sphere_text(); },
                    "line 1 is not \"OFF\" or \"NOFF\""},
        Named_input{"NoffVertexWithoutNormal", "scan.off",
                    [] { return "NOFF\n2001 0 0\n" + sphere_with_line(3, "0 0 1"); },
                    "line 5 is not a vertex \"x y z nx ny nz\""},
        // A list of 2^32 - 1 values in a file of a few bytes.
        Named_input{"PlyListLongerThanTheFile", "scan.ply",
                    [] {
                      // The vertex has its six floats and then four bytes of 0xff, an unsigned
                      // length of 4294967295 with no values behind it. The vertex is therefore
                      // unfinished, and 0 of 1 were read.
                      return ply_header("binary_little_endian", 1, "property list uint float l\n") +
                             binary_floats({0, 0, 1, 0, 0, 1}) + "\xff\xff\xff\xff";
                    },
                    "it ends after 0 of the 1 vertices its header promises"},
        // Counts of a float type: 2^62, whose bytes wrapped to none, and a
        // fraction.
        Named_input{"PlyFloatListCountPastAnyFile", "scan.ply",
                    [] {
                      // At 4 bytes a value, 2^62 values take 2^64 bytes, which is 0 in 64-bit
                      // arithmetic. A check of that product against the bytes left would pass, so
                      // the length has to be tested before it is multiplied.
                      return ply_header("binary_little_endian", 1, "property list float float l\n") +
                             binary_floats({0, 0, 1, 0, 0, 1, 0x1p62f});
                    },
                    "item 1 of element vertex has a list longer than any file"},
        Named_input{"PlyFloatListCountNotWhole", "scan.ply",
                    [] {
                      // Two floats follow the length of 1.5, enough whether it were rounded down
                      // or up. The refusal must come from the length itself and not from a short
                      // file.
                      return ply_header("binary_little_endian", 1, "property list float float l\n") +
                             binary_floats({0, 0, 1, 0, 0, 1, 1.5f, 0, 0});
                    },
                    "item 1 of element vertex has a list whose length is not a whole number"},
        Named_input{"PlyAsciiListLongerThanItsLine", "scan.ply",
                    [] {
                      return ply_header("ascii", 1, "property list uint float l\n") +
                             "0 0 1 0 0 1 4294967295 1 2\n";
                    },
                    "line 12 is not one vertex as the header describes it"},
        Named_input{"PlyCountPastTheFile", "scan.ply",
                    [] { return ply_header("binary_little_endian", 2001) + binary_sphere(); },
                    "it ends after 2000 of the 2001 vertices its header promises"},
        // Refused from the file's size, before any room is made for the
        // count: a hundred million points would take 5 GB.
        Named_input{"PlyCountFarPastTheFile", "scan.ply",
                    [] { return ply_header("binary_little_endian", 100000000) + binary_sphere(); },
                    "it ends after 2000 of the 100000000 vertices its header promises"},
        Named_input{"PlyFacesPastTheFile", "scan.ply",
                    [] {
                      // A face takes one byte for its length and three 4-byte indexes, 13 bytes in
                      // all, and the file holds exactly one. The twelve zero bytes are built with
                      // a length because a literal would end at the first of them.
                      return ply_header("binary_little_endian", 2000,
                                        "element face 1000000000\nproperty list uchar int vertex_index\n") +
                             binary_sphere() + "\x03" + std::string(12, '\0');
                    },
                    "it ends after 1 of the 1000000000 items of element face its header promises"},
        Named_input{"PlyBinaryNotANumber", "scan.ply",
                    [] { return ply_header("binary_little_endian", 2000) + binary_sphere(6 * 4 + 1, NAN); },
                    "vertex 5 holds a value that is not a finite number"},
        Named_input{"PlyBinaryInfinity", "scan.ply",
                    [] { return ply_header("binary_little_endian", 2000) + binary_sphere(6 * 1999 + 2, -INFINITY); },
                    "vertex 2000 holds a value that is not a finite number"},
        Named_input{"PlyAsciiNotFinite", "scan.ply",
                    [] { return ply_header("ascii", 2000) + sphere_with_line(2, "0 0 1 0 0 1e999"); },
                    "line 12 holds a value that is not a finite number"},
        Named_input{"PlyAsciiPastTheLargestFloat", "scan.ply",
                    [] { return ply_header("ascii", 2000) + sphere_with_line(3, "0 0 1 0 0 1e39"); },
                    "line 13 holds a value that is not a finite number"},
        Named_input{"PlyHeaderWithoutEnd", "scan.ply",
                    [] { return "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"; },
                    "its header has no end_header line"},
        Named_input{"PlyHeaderLineTooLong", "scan.ply",
                    [] { return "ply\ncomment " + std::string(5000, 'x') + "\n" + ply_header("ascii", 0); },
                    "line 2 is longer than 4096 bytes, longer than any line of points"},
        // An element of no items needs no properties, and takes no bytes.
        Named_input{"PlyEmptyElementWithoutProperties", "scan.ply",
                    [] {
                      // The first 36 characters of the second header are its "ply" and "format"
                      // lines. Cutting them leaves a second vertex element, of 3 items, after the
                      // empty one. No data follows, so the error must speak of the 3 and not of
                      // the 0.
                      return "ply\nformat binary_little_endian 1.0\nelement vertex 0\n" +
                             ply_header("binary_little_endian", 3).substr(36);
                    },
                    "it ends after 0 of the 3 vertices its header promises"},
        Named_input{"PlyNotPly", "scan.ply", [] { return sphere_text(); }, "line 1 is not \"ply\""}),
    [](const ::testing::TestParamInfo<Named_input>& info) { return std::string(info.param.name); });

// The same files whole: read, and meshed.
class AcceptedFormat : public ::testing::TestWithParam<Named_input>
{
};

TEST_P(AcceptedFormat, Meshes)
{
  Workdir dir;
  write_file(dir.root() / GetParam().file, GetParam().content());
  // The option sends the mesh to the place where `dir.output()` looks for it, whatever name the
  // program would derive from the input's.
  const Outcome run = dir.run({GetParam().file, "-o", output_name});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  const std::string mesh = read_file(dir.output());
  ASSERT_EQ(mesh.rfind("OFF\n", 0), 0u) << mesh.substr(0, 40);
  EXPECT_GT(std::stoul(mesh.substr(4)), 100u) << "vertex count of " << mesh.substr(0, 40);
}

// Two cases hold more than points: faces after the vertices, which must not disturb the read, and
// a list inside each vertex, which must be stepped over. PlyBinaryTinyValue puts 1e-40 in the
// normal of vertex 5; it is below the smallest normal float, about 1.2e-38, but finite and so
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Whole, AcceptedFormat,
    ::testing::Values(
        Named_input{"Off", "scan.off", [] { return off_of(sphere_text(), "2000 0 0"); }, ""},
        Named_input{"OffCountsOnTheSignatureLine", "scan.off",
                    [] { return "# made by hand\nNOFF 2000 0 0\n" + sphere_text() + "3 0 1 2\n"; }, ""},
        Named_input{"PlyBinaryWithFaces", "scan.ply",
                    [] {
                      return ply_header("binary_little_endian", 2000,
                                        "element face 1\nproperty list uchar int vertex_index\n") +
                             binary_sphere() + "\x03" + std::string(12, '\0');
                    },
                    ""},
        Named_input{"PlyBinaryTinyValue", "scan.ply",
                    [] { return ply_header("binary_little_endian", 2000) + binary_sphere(6 * 4 + 3, 1e-40f); }, ""},
        Named_input{"PlyAsciiWithList", "scan.ply",
                    [] {
                      // The added " 2 7 8" is a list of length 2 with the values 7 and 8, so each
                      // line matches the extra property in the header.
                      return ply_header("ascii", 2000, "property list uchar int l\n") +
                             sphere_with([](const std::string& line, std::size_t) { return line + " 2 7 8"; });
                    },
                    ""}),
    [](const ::testing::TestParamInfo<Named_input>& info) { return std::string(info.param.name); });

// A FIFO is read like a file, in every format: nothing seeks back.
TEST(Fifo, ReadInEveryFormat)
{
  // The loop variable is a std::string, so the comparisons below compare text; with the bare
  // literals they would compare pointers.
  for (const std::string file : {"scan.xyz", "scan.off", "scan.ply"})
  {
    Workdir dir;
    const std::string content = file == "scan.xyz"   ? sphere_text()
                                : file == "scan.off" ? off_of(sphere_text(), "2000 0 0")
                                                     : ply_header("binary_little_endian", 2000) +
                                                           binary_sphere();
    // The writer has to be started before the run, because `run` returns only when the child has
    // ended and the child waits for data from the pipe.
    std::thread writer = fifo_fed_with(dir.root() / file, content);
    const Outcome run = dir.run({file, "-o", output_name});
    // The join comes before the checks and must not be skipped: destroying a thread that is still
    // joinable ends the whole test program. It returns even if the program never opened the pipe,
    // since the writer then gives up.
    writer.join();
    EXPECT_EQ(run.status, 0) << file << ": " << describe(run);
    EXPECT_EQ(run.error, "") << file;
    EXPECT_TRUE(fs::exists(dir.output())) << file;
  }
}

// Running out of memory while reading says so, not that the file is bad.
TEST(ReadFailure, OutOfMemoryWhileReadingSaysSo)
{
  Workdir dir;
  std::string text;
  // The points are all the same, so a run with enough memory would fail too, with the message for
  // points in one plane. The status cannot tell the two apart; the text of the error does.
  for (int i = 0; i < 300000; ++i)
    text += "0.1 0.2 0.3 0 0 1\n";
  dir.write_input(text);
  Options small_memory;
  // The 16 MiB must hold the program and its libraries as well as the points. Too low a limit
  // would keep the program from starting at all, and one much higher would let the read finish.
  small_memory.address_space_limit = rlim_t(16) << 20;
  const Outcome run = dir.run(small_memory);
  EXPECT_EQ(run.status, 1) << describe(run);
  // How many points fit depends on the allocator and the libraries loaded, so the number is left
  // open while the rest of the line is fixed.
  EXPECT_TRUE(std::regex_match(
      run.error, std::regex("Error: out of memory while reading data/kitten.xyz, after \\d+ points\n")))
      << run.error;
  EXPECT_TRUE(dir.files().empty());
}

// --- Facet bounds ------------------------------------------------------------

// Bounds next to the spacing that the mesher never settles on, or ignores,
// are refused before any work; those just inside pass on to the read (of a
// missing file here, so that nothing is meshed).
struct Bound_case
{
  const char* name;
  // The option comes first and its value second; the test reads both by position to build the
  // message it expects.
  std::vector<std::string> arguments;
  // True when the value passes the range check. The run still fails then, for want of an input
  // file.
  bool accepted;
};

void PrintTo(const Bound_case& bound, std::ostream* out) { *out << bound.name; }

class FacetBounds : public ::testing::TestWithParam<Bound_case>
{
};

TEST_P(FacetBounds, RefusedOutsideTheWorkingRange)
{
  Workdir dir;
  const Outcome run = dir.run(GetParam().arguments);
  const std::string& option = GetParam().arguments[0];
  const std::string range = option == "--radius" ? "between 0.5 and 1e+06" : "between 0.05 and 1e+06";
  // Both branches expect a failure, and the status tells them apart: 2 for a refused option, 1 for
  // a file that cannot be read. A bound refused only after the read would show up as 1.
  if (GetParam().accepted)
  {
    EXPECT_EQ(run.status, 1) << describe(run);
    // Just the start of the line is compared: reaching the read is enough to show that the bound
    // was let through.
    EXPECT_EQ(run.error.rfind(cannot_read_sample, 0), 0u) << run.error;
  }
  else
  {
    EXPECT_EQ(run.status, 2) << describe(run);
    // The value is repeated as it was typed, so 1010000 must not come back as 1.01e+06.
    EXPECT_EQ(run.error, "Error: " + option + " must be " + range + " average spacings (got " +
                             GetParam().arguments[1] +
                             "); outside that range the mesher never settles or ignores it\n");
  }
  EXPECT_TRUE(dir.files().empty());
}

// The limits themselves are accepted and values just beyond them are not, 0.5 against 0.49 for the
// radius. A nan compares false with both ends, so the check must ask whether the value is inside
// the range, not whether it is outside.
INSTANTIATE_TEST_SUITE_P(
    Limits, FacetBounds,
    ::testing::Values(Bound_case{"SmallestRadius", {"--radius", "0.5"}, true},
                      Bound_case{"RadiusJustBelow", {"--radius", "0.49"}, false},
                      Bound_case{"LargestRadius", {"--radius", "1e+06"}, true},
                      Bound_case{"RadiusJustAbove", {"--radius", "1010000"}, false},
                      Bound_case{"RadiusHuge", {"--radius", "1e+300"}, false},
                      Bound_case{"RadiusTiny", {"--radius", "1e-10"}, false},
                      Bound_case{"RadiusTiniest", {"--radius", "1e-300"}, false},
                      Bound_case{"SmallestDistance", {"--distance", "0.05"}, true},
                      Bound_case{"DistanceJustBelow", {"--distance", "0.049"}, false},
                      Bound_case{"LargestDistance", {"--distance", "1e+06"}, true},
                      Bound_case{"DistanceJustAbove", {"--distance", "1010000"}, false},
                      Bound_case{"DistanceTiny", {"--distance", "1e-12"}, false},
                      Bound_case{"DistanceNotANumber", {"--distance", "nan"}, false}),
    [](const ::testing::TestParamInfo<Bound_case>& info) { return std::string(info.param.name); });

// The library's own precondition and assertion failures end the run with a
// line that begins with its message, not with an abort and a core dump.
TEST(LibraryFailure, ReportedInOneLine)
{
  Workdir dir;
  // A sphere of radius 1e-7 around (1, 1, 1) spans about 2e-7, within the size limits, and is not
  // caught as too far from the origin, as radius 1e-9 at the same place is. It thus gets as far as
  // the library, which is what this test needs.
  dir.write_input(transformed_sphere(1e-7, 1));
  write_file(dir.output(), "an earlier mesh\n");
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  // The library's wording is left open, but `[^\n]+` holds it to one line: a message of several
  // lines must be folded into one before it is printed.
  EXPECT_TRUE(std::regex_match(run.error, std::regex("Error: reconstruction of data/kitten.xyz failed: CGAL ERROR: [^\n]+\n")))
      << run.error;
  EXPECT_EQ(read_file(dir.output()), "an earlier mesh\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

// The file name is spelled out here and must be kept equal to `output_name` in the harness.
const std::string cannot_write = "Error: cannot write file kitten_poisson-20-30-0.375.off: ";

TEST(WriteFailure, OutputPathTakenByADirectory)
{
  Workdir dir;
  dir.write_input(sphere_text());
  // The directory takes the output's name before the run. The input is good, so the failure comes
  // from the writing and not from the reading.
  fs::create_directory(dir.output());
  const Outcome run = dir.run();
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, cannot_write + "Is a directory\n");
  // The directory must survive as one: a writer that cleared the path first would have removed it.
  // The next check looks inside it as well, since `files()` descends into folders.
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
  // The limit holds for any file the child writes, its redirected standard error included, so it
  // must stay large enough for the error line while being too small for the mesh.
  full_disk.file_size_limit = 4096;
  const Outcome run = dir.run(full_disk);
  EXPECT_EQ(run.status, 1) << describe(run);
  // This is the system's text for EFBIG. A run ended by the signal for the same limit would have
  // status -1 and no such line.
  EXPECT_EQ(run.error, cannot_write + "File too large\n");
  EXPECT_EQ(read_file(dir.output()), "an earlier mesh\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

} // namespace
