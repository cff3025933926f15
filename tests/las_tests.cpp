// LAS and LAZ input: what the reader takes (every version and point format,
// extra bytes, 64-bit counts, georeferenced offsets, colours in 8 or 16
// bits), what it refuses with one line, and LAZ through the real decoder,
// on files of the tests' own writer (las_writer.h).

#include "harness.h"
#include "las_writer.h"
#include "mesh_files.h"

#include "io/read.h"
#include "io/read_laz.h"

#include <cmath>

#include <sys/stat.h>

using namespace harness;
using las_writer::Las_file;

namespace {

// 2,000 points of the unit sphere, as a LAS file stores them at a scale of
// 1e-6: no two the same, so the read count is the written one.
const std::vector<std::array<double, 3>>& sphere()
{
  static const std::vector<std::array<double, 3>> points = [] {
    std::vector<std::array<double, 3>> positions;
    for (const auto& p : surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 2000, 7))
      positions.push_back({p.position.x, p.position.y, p.position.z});
    return positions;
  }();
  return points;
}

Las_file sphere_las(unsigned minor, unsigned format)
{
  Las_file las;
  las.minor = minor;
  las.format = format;
  las.scale = {1e-6, 1e-6, 1e-6};
  las.points = sphere();
  for (std::size_t i = 0; i < las.points.size(); ++i)
    las.colours.push_back({std::uint16_t(i % 256), std::uint16_t(255 - i % 256), 7});
  return las;
}

// What --verbose says of the read, and the refusal of positions without
// normals that follows it. The whole line names the properties read: the
// colours of the point formats that have them, and no normals.
std::string read_line(const std::string& file, std::size_t count)
{
  return "reading " + file + " .. " + std::to_string(count) + " points";
}

std::string read_line(const std::string& file, std::size_t count, unsigned format)
{
  const bool coloured = format == 2 || format == 3 || format == 5 || format == 7 || format == 8 || format == 10;
  return read_line(file, count) + (coloured ? " with colours" : "") + ", without normals";
}

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The installed decoder, which `make test` puts in the build tree; the LAZ
// tests say how to get it rather than pass without it.
bool decoder_installed()
{
  struct stat status;
  return stat((std::string(SURFRECON_LAZ_DIR) + "/node_modules/laz-perf").c_str(), &status) == 0;
}
#define REQUIRE_DECODER()                                                                          \
  ASSERT_TRUE(decoder_installed()) << "no laz-perf in " SURFRECON_LAZ_DIR                          \
                                      "; run cmake --build BUILD --target laz_decoder"

// --- Every version and point format -------------------------------------------

struct Version_format
{
  unsigned minor;
  unsigned format;
};

class VersionsAndFormats : public ::testing::TestWithParam<Version_format>
{
};

TEST_P(VersionsAndFormats, ReadsEveryPointAndAsksForNormals)
{
  Workdir dir;
  write_file(dir.root() / "scan.las", las_writer::las_bytes(sphere_las(GetParam().minor, GetParam().format)));
  const Outcome run = dir.run({"scan.las", "-o", output_name, "--verbose"});
  EXPECT_EQ(run.status, 1) << describe(run);
  const std::vector<std::string> lines = split_lines(run.error);
  ASSERT_EQ(lines.size(), 2u) << run.error;
  EXPECT_TRUE(starts_with(lines[0], read_line("scan.las", 2000, GetParam().format) + " (took ")) << lines[0];
  EXPECT_EQ(lines[1] + "\n", no_normals_line("scan.las"));
}

std::vector<Version_format> every_version_and_format()
{
  std::vector<Version_format> cases;
  for (unsigned minor = 0; minor <= 4; ++minor)
    for (unsigned format = 0; format <= 10; ++format)
      cases.push_back({minor, format});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Las, VersionsAndFormats, ::testing::ValuesIn(every_version_and_format()),
                         [](const ::testing::TestParamInfo<Version_format>& info) {
                           return "Las1" + std::to_string(info.param.minor) + "Format" +
                                  std::to_string(info.param.format);
                         });

// --- What the points hold -----------------------------------------------------

// Read through the program's own read_points, where the binary cannot show
// it (colours, every digit of a coordinate).
Scan read_las_file(const Las_file& las, const std::string& name = "scan.las")
{
  Workdir dir;
  const fs::path path = dir.root() / name;
  write_file(path, name.size() > 4 && name.substr(name.size() - 4) == ".laz" ? las_writer::laz_bytes(las)
                                                                               : las_writer::las_bytes(las));
  return read_points(path.string());
}

// Each coordinate as the file stores it: the integer times the scale, plus
// the offset, in doubles.
void expect_stored_coordinates(const Scan& scan, const Las_file& las)
{
  ASSERT_EQ(scan.points.size(), las.points.size());
  for (std::size_t i = 0; i < las.points.size(); ++i)
    for (int axis = 0; axis < 3; ++axis)
    {
      const double stored =
          double(std::int32_t(std::llround((las.points[i][axis] - las.offset[axis]) / las.scale[axis]))) *
              las.scale[axis] +
          las.offset[axis];
      ASSERT_EQ(scan.points[i].position()[axis], stored) << "point " << i << " axis " << axis;
      ASSERT_NEAR(scan.points[i].position()[axis], las.points[i][axis], las.scale[axis] / 2);
    }
}

struct Held
{
  const char* name;
  std::function<Las_file()> file;
};

void PrintTo(const Held& held, std::ostream* out) { *out << held.name; }

class PointsHeld : public ::testing::TestWithParam<Held>
{
};

TEST_P(PointsHeld, CoordinatesKeptToTheScale)
{
  const Las_file las = GetParam().file();
  expect_stored_coordinates(read_las_file(las), las);
}

INSTANTIATE_TEST_SUITE_P(
    Las, PointsHeld,
    ::testing::Values(
        Held{"ExtraBytesSkipped",
             [] {
               Las_file las = sphere_las(2, 3);
               las.extra_bytes = 13;
               return las;
             }},
        Held{"SixtyFourBitCountOnly",
             [] {
               Las_file las = sphere_las(4, 6);
               las.legacy_count = false;
               return las;
             }},
        Held{"SixtyFourBitCountOfALegacyFormat",
             [] {
               Las_file las = sphere_las(4, 1);
               las.legacy_count = false;
               return las;
             }},
        // State-plane and UTM coordinates: a tile 5e5 east and 5e6 north,
        // in millimetres, every digit of which must survive.
        Held{"GeoreferencedOffsets",
             [] {
               Las_file las = sphere_las(2, 1);
               las.scale = {0.001, 0.001, 0.001};
               las.offset = {5e5, 5e6, 100};
               for (auto& p : las.points)
                 p = {5e5 + 123.4567 + 50 * p[0], 5e6 + 765.4321 + 50 * p[1], 100 + 50 * p[2]};
               return las;
             }}),
    [](const ::testing::TestParamInfo<Held>& info) { return std::string(info.param.name); });

struct Colour_case
{
  const char* name;
  std::array<std::uint16_t, 3> brightest; // of the last point; the rest are 8-bit values
  std::array<std::uint8_t, 3> read;       // what it is read as
  std::array<std::uint8_t, 3> first_read; // and the first point, stored as 10, 200, 255
};

void PrintTo(const Colour_case& colour, std::ostream* out) { *out << colour.name; }

class Colours : public ::testing::TestWithParam<Colour_case>
{
};

TEST_P(Colours, EightBitsInSixteenOrSixteen)
{
  for (unsigned format : {2u, 3u, 5u, 7u, 8u, 10u})
  {
    Las_file las = sphere_las(4, format);
    las.colours.assign(las.points.size(), {0, 0, 0});
    las.colours.front() = {10, 200, 255};
    las.colours.back() = GetParam().brightest;
    const Scan scan = read_las_file(las);
    EXPECT_TRUE(scan.coloured) << format;
    EXPECT_EQ(scan.points.front().colour, GetParam().first_read) << format;
    EXPECT_EQ(scan.points.back().colour, GetParam().read) << format;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Las, Colours,
    ::testing::Values(
        // Nothing above 255: the writer stored 8-bit values as they are.
        Colour_case{"EightBitValues", {255, 128, 1}, {255, 128, 1}, {10, 200, 255}},
        // One value above 255 makes them all 16-bit: scaled by 1/257.
        Colour_case{"SixteenBitValues", {65535, 32896, 256}, {255, 128, 1}, {0, 1, 1}},
        Colour_case{"JustSixteenBit", {256, 0, 0}, {1, 0, 0}, {0, 1, 1}}),
    [](const ::testing::TestParamInfo<Colour_case>& info) { return std::string(info.param.name); });

TEST(Colours, FormatsWithoutColourSayNone)
{
  for (unsigned format : {0u, 1u, 4u, 6u, 9u})
    EXPECT_FALSE(read_las_file(sphere_las(4, format)).coloured) << format;
}

// --- Damaged headers ----------------------------------------------------------

struct Damaged
{
  const char* name;
  std::function<std::string()> content;
  std::string error; // after "Error: cannot read file scan.las: "
};

void PrintTo(const Damaged& damaged, std::ostream* out) { *out << damaged.name; }

class DamagedHeader : public ::testing::TestWithParam<Damaged>
{
};

TEST_P(DamagedHeader, RefusedWithOneLineFast)
{
  Workdir dir;
  write_file(dir.root() / "scan.las", GetParam().content());
  expect_refused_read(dir, "scan.las", {"scan.las", "-o", output_name}, GetParam().error);
}

std::string damaged(const std::function<void(Las_file&)>& edit, unsigned minor = 2, unsigned format = 1)
{
  Las_file las = sphere_las(minor, format);
  edit(las);
  return las_writer::las_bytes(las);
}

const std::string compressed = "its points are compressed (LAZ); name it .laz to read it through the LAZ decoder";

INSTANTIATE_TEST_SUITE_P(
    Las, DamagedHeader,
    ::testing::Values(
        Damaged{"CountBeyondTheFile", [] { return damaged([](Las_file& las) { las.count = 2001; }); },
                "it ends after 2000 of the 2001 points its header promises"},
        // 2^64 - 1 points: no product with the record length may wrap.
        Damaged{"SixtyFourBitCountBeyondAnyFile",
                [] { return damaged([](Las_file& las) { las.count = ~std::uint64_t(0); }, 4, 6); },
                "it ends after 2000 of the 18446744073709551615 points its header promises"},
        Damaged{"CutInTheLastPoint",
                [] {
                  const std::string bytes = damaged([](Las_file&) {});
                  return bytes.substr(0, bytes.size() - 1);
                },
                "it ends after 1999 of the 2000 points its header promises"},
        Damaged{"RecordShorterThanItsFormat",
                [] { return damaged([](Las_file& las) { las.record_length = 27; }); },
                "its point records are 27 bytes long, shorter than the 28 of point format 1"},
        Damaged{"RecordShorterThanFormatTen",
                [] { return damaged([](Las_file& las) { las.record_length = 66; }, 4, 10); },
                "its point records are 66 bytes long, shorter than the 67 of point format 10"},
        Damaged{"PointOffsetPastTheEnd",
                [] { return damaged([](Las_file& las) { las.point_offset = 200000; }); },
                "its point data would start at byte 200000, past its end at byte 56306"},
        Damaged{"PointOffsetInsideTheHeader",
                [] { return damaged([](Las_file& las) { las.point_offset = 226; }); },
                "its point data would start at byte 226, inside its 227-byte header"},
        Damaged{"PointOffsetInsideA14Header",
                [] { return damaged([](Las_file& las) { las.point_offset = 300; }, 4, 6); },
                "its point data would start at byte 300, inside its 375-byte header"},
        Damaged{"RecordRunsIntoThePoints",
                [] { return damaged([](Las_file& las) { las.point_offset = 227 + 60; }); },
                "its variable-length record 1 runs past the start of its point data at byte 287"},
        Damaged{"LazFlag", [] { return damaged([](Las_file& las) { las.format_flags = 0x80; }); }, compressed},
        Damaged{"LaszipRecord", [] { return damaged([](Las_file& las) { las.laszip_record = true; }); },
                compressed},
        Damaged{"UnknownVersion", [] { return damaged([](Las_file& las) { las.minor = 5; }); },
                "its version is 1.5; LAS 1.0 to 1.4 are read"},
        Damaged{"UnknownMajorVersion", [] { return damaged([](Las_file& las) { las.major = 2; }); },
                "its version is 2.2; LAS 1.0 to 1.4 are read"},
        Damaged{"UnknownPointFormat",
                [] {
                  std::string bytes = damaged([](Las_file&) {});
                  bytes[104] = 11;
                  return bytes;
                },
                "its point format is 11; formats 0 to 10 are read"},
        Damaged{"ZeroScale",
                [] { return damaged([](Las_file& las) { las.scale[2] = 0; }); },
                "its z scale or offset is not a finite number, or the scale is 0"},
        Damaged{"NotLas", [] { return sphere_points(10); }, "it does not start with \"LASF\"; it is no LAS file"},
        Damaged{"EndsInItsHeader", [] { return damaged([](Las_file&) {}).substr(0, 100); },
                "it ends inside its header, before byte 227"}),
    [](const ::testing::TestParamInfo<Damaged>& info) { return std::string(info.param.name); });

// --- Reading and meshing ------------------------------------------------------

// A pipe has no size to check against: it reads front to back, and one that
// ends early is the same refusal.
TEST(Pipe, ReadsFrontToBackAndRefusesAShortOne)
{
  for (const bool whole : {true, false})
  {
    Workdir dir;
    std::string content = las_writer::las_bytes(sphere_las(3, 3));
    if (!whole)
      content.resize(content.size() - 34 * 500);
    std::thread writer = fifo_fed_with(dir.root() / "scan.las", content);
    const Outcome run = dir.run({"scan.las", "-o", output_name, "--verbose"});
    writer.join();
    EXPECT_EQ(run.status, 1) << describe(run);
    if (whole)
      EXPECT_TRUE(starts_with(run.error, read_line("scan.las", 2000))) << run.error;
    else
      EXPECT_EQ(run.error.substr(run.error.find("Error")),
                "Error: cannot read file scan.las: it ends after 1500 of the 2000 points its header promises\n");
  }
}

TEST(Meshing, LasSphereMeshesClosedWithEstimatedNormals)
{
  Workdir dir;
  write_file(dir.root() / "scan.las", las_writer::las_bytes(sphere_las(4, 7)));
  const Outcome run = dir.run({"scan.las", "-o", output_name, "--estimate-normals"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  const mesh_files::Mesh mesh = mesh_files::read_mesh(dir.output());
  EXPECT_GT(mesh.number_of_faces(), 100u);
  EXPECT_TRUE(CGAL::is_closed(mesh));
  for (auto v : mesh.vertices())
    EXPECT_NEAR(std::sqrt((mesh.point(v) - CGAL::ORIGIN).squared_length()), 1, 0.05);
}

// --- LAZ ----------------------------------------------------------------------

TEST(Laz, AbsentDecoderSaysHowToGetIt)
{
  Workdir dir;
  write_file(dir.root() / "scan.laz", las_writer::laz_bytes(sphere_las(2, 0)));
  // The same line whether the script or laz-perf beside it is missing.
  for (const fs::path& decoder : {dir.root() / "none" / "laz_decode.js", dir.root() / "laz_decode.js"})
  {
    write_file(dir.root() / "laz_decode.js", "");
    Options options;
    options.arguments = {"scan.laz", "-o", output_name};
    setenv("SURFRECON_LAZ_DECODER", decoder.c_str(), 1);
    const Outcome run = dir.run(options);
    unsetenv("SURFRECON_LAZ_DECODER");
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.error, "Error: cannot read file scan.laz: the LAZ decoder is not installed; run cmake "
                         "--build " SURFRECON_BUILD_DIR " --target laz_decoder (it needs Node.js and npm: "
                         "apt-get install nodejs npm)\n");
  }
}

// Decoders of our own making, beside an empty laz-perf folder: one that
// fails, one that hangs up early, one that writes too few points.
struct Fake_decoder
{
  const char* name;
  std::string script; // node
  std::string error;  // after "Error: cannot read file scan.laz: "
};

void PrintTo(const Fake_decoder& fake, std::ostream* out) { *out << fake.name; }

class FailingDecoder : public ::testing::TestWithParam<Fake_decoder>
{
};


// No process this one started is left, running or unreaped.
void expect_no_child_left()
{
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_P(FailingDecoder, OneLineNoHangNoZombie)
{
  Workdir dir;
  const std::string las = las_writer::las_bytes(sphere_las(2, 0));
  write_file(dir.root() / "scan.laz", las_writer::laz_bytes(sphere_las(2, 0)));
  write_file(dir.root() / "twin.las", las);
  fs::create_directories(dir.root() / "decoder" / "node_modules" / "laz-perf");
  write_file(dir.root() / "decoder" / "laz_decode.js", GetParam().script);
  setenv("SURFRECON_LAZ_DECODER", (dir.root() / "decoder" / "laz_decode.js").c_str(), 1);
  Options options;
  options.arguments = {"scan.laz", "-o", output_name};
  options.time_limit = 30;
  const Outcome run = dir.run(options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, "Error: cannot read file scan.laz: " + GetParam().error + "\n");

  // The same read in this process: the refusal comes with the decoder
  // reaped, no child of ours left behind, running or a zombie.
  const std::string path = (dir.root() / "scan.laz").string();
  try
  {
    read_points(path);
    ADD_FAILURE() << "read";
  }
  catch (const Run_error& error)
  {
    EXPECT_EQ(std::string(error.what()), "cannot read file " + path + ": " + GetParam().error);
  }
  unsetenv("SURFRECON_LAZ_DECODER");
  expect_no_child_left();
}

INSTANTIATE_TEST_SUITE_P(
    Laz, FailingDecoder,
    ::testing::Values(
        Fake_decoder{"FailsWithAMessage",
                     "process.stderr.write('laz-perf cannot open it: bad chunk table\\nmore\\n'); process.exit(1);",
                     "the LAZ decoder failed: laz-perf cannot open it: bad chunk table"},
        Fake_decoder{"FailsSilently", "process.exit(3);", "the LAZ decoder ended with status 3"},
        Fake_decoder{"KilledBySignal", "process.kill(process.pid, 'SIGKILL');",
                     "the LAZ decoder was ended by signal 9"},
        // Half the points, then a clean exit: the count is short, not the file.
        Fake_decoder{"WritesFewerPoints",
                     "const fs = require('fs'); const b = fs.readFileSync(process.argv[2].replace('scan.laz', "
                     "'twin.las')); fs.writeSync(1, b, 0, b.length - 1000 * 20);",
                     "it ends after 1000 of the 2000 points its header promises"},
        Fake_decoder{"WritesSomethingElse", "require('fs').writeSync(1, 'not a LAS file at all');",
                     "it ends inside its header, before byte 227"}),
    [](const ::testing::TestParamInfo<Fake_decoder>& info) { return std::string(info.param.name); });

// The real decoder on LAZ of the tests' writer: the same points as the LAS
// twin, to every digit.
class LazRoundTrip : public ::testing::TestWithParam<unsigned>
{
};

TEST_P(LazRoundTrip, SameCountAndCoordinatesAsTheLasTwin)
{
  REQUIRE_DECODER();
  Las_file las = sphere_las(2, GetParam());
  las.scale = {0.001, 0.001, 0.001};
  las.offset = {5e5, 5e6, 0};
  for (auto& p : las.points)
    p = {5e5 + 40 * p[0], 5e6 + 40 * p[1], 40 * p[2]};
  const Scan twin = read_las_file(las, "twin.las");
  const Scan decoded = read_las_file(las, "scan.laz");
  expect_stored_coordinates(decoded, las);
  ASSERT_EQ(decoded.points.size(), twin.points.size());
  for (std::size_t i = 0; i < twin.points.size(); ++i)
  {
    ASSERT_EQ(decoded.points[i].position(), twin.points[i].position()) << i;
    ASSERT_EQ(decoded.points[i].colour, twin.points[i].colour) << i;
  }
  EXPECT_EQ(decoded.coloured, twin.coloured);

  // And through the program: the read count of both.
  Workdir dir;
  write_file(dir.root() / "scan.laz", las_writer::laz_bytes(las));
  const Outcome run = dir.run({"scan.laz", "-o", output_name, "--verbose"});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_TRUE(starts_with(run.error, read_line("scan.laz", 2000, las.format) + " (took ")) << run.error;
  EXPECT_NE(run.error.find(no_normals_line("scan.laz")), std::string::npos) << run.error;
}

INSTANTIATE_TEST_SUITE_P(Laz, LazRoundTrip, ::testing::Values(0u, 1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "Format" + std::to_string(info.param);
                         });

TEST(Laz, DamagedFileIsTheDecodersLine)
{
  REQUIRE_DECODER();
  Workdir dir;
  const std::string laz = las_writer::laz_bytes(sphere_las(2, 0));
  write_file(dir.root() / "scan.laz", laz.substr(0, laz.size() / 2));
  Options options;
  options.arguments = {"scan.laz", "-o", output_name};
  options.time_limit = 30;
  const Outcome run = dir.run(options);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, "Error: cannot read file scan.laz: the LAZ decoder failed: laz-perf cannot open it: "
                       "its compressed data is damaged or cut short\n");
}

TEST(Laz, LasSphereNamedLazMeshes)
{
  REQUIRE_DECODER();
  Workdir dir;
  write_file(dir.root() / "scan.laz", las_writer::laz_bytes(sphere_las(2, 3)));
  const Outcome run = dir.run({"scan.laz", "-o", output_name, "--estimate-normals"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(CGAL::is_closed(mesh_files::read_mesh(dir.output())));
}

// --- The decoder, a bounded child ----------------------------------------------

// Fakes of our own making, each writing its process id (and its child's) to
// a file beside it, so that the test can see what is left running. The
// deadlines are shortened through the variable kept for tests.
const std::string writes_its_pid = "const fs = require('fs'); "
                                   "fs.writeFileSync(__dirname + '/decoder.pid', String(process.pid)); ";
const std::string stays = "setInterval(() => {}, 1 << 30); ";
const std::string spawns_a_grandchild =
    "const grandchild = require('child_process').spawn('sleep', ['1000'], {stdio: 'ignore'}); "
    "grandchild.unref(); fs.writeFileSync(__dirname + '/grandchild.pid', String(grandchild.pid)); ";
const std::string writes_the_twin = "const twin = fs.readFileSync(__dirname + '/../twin.las'); ";

// A directory with scan.laz, its LAS twin, and a fake decoder the program is
// pointed at while this lives.
struct Fake_decoder_dir
{
  Workdir dir;
  explicit Fake_decoder_dir(const std::string& script, const char* deadlines = "2,1")
  {
    write_file(dir.root() / "scan.laz", las_writer::laz_bytes(sphere_las(2, 0)));
    write_file(dir.root() / "twin.las", las_writer::las_bytes(sphere_las(2, 0)));
    fs::create_directories(dir.root() / "decoder" / "node_modules" / "laz-perf");
    write_file(dir.root() / "decoder" / "laz_decode.js", script);
    setenv("SURFRECON_LAZ_DECODER", (dir.root() / "decoder" / "laz_decode.js").c_str(), 1);
    if (deadlines)
      setenv("SURFRECON_LAZ_DEADLINES", deadlines, 1);
  }
  ~Fake_decoder_dir()
  {
    unsetenv("SURFRECON_LAZ_DECODER");
    unsetenv("SURFRECON_LAZ_DEADLINES");
  }

  // The process id a fake wrote to decoder/NAME, 0 before it has.
  pid_t pid(const std::string& name) const
  {
    const std::string text = read_file(dir.root() / "decoder" / name);
    return text.empty() ? 0 : pid_t(std::stol(text));
  }
};

// Whether a process is running: gone once no such process exists, or only
// its zombie does, which runs nothing and which its parent or init reaps.
bool running(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return false;
  const std::size_t name_end = text.rfind(')');
  return name_end == std::string::npos || text.substr(name_end + 2, 1) != "Z";
}

// Waits up to two seconds for it to stop running: a signalled process takes
// a moment to go.
bool gone(pid_t pid)
{
  for (int tries = 0; tries < 200 && running(pid); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !running(pid);
}

struct Stalled_decoder
{
  const char* name;
  std::string script; // node
  std::string error;  // after "Error: cannot read file scan.laz: "
  bool grandchild;    // whether it starts one, which must be gone too
};

void PrintTo(const Stalled_decoder& fake, std::ostream* out) { *out << fake.name; }

class StalledDecoder : public ::testing::TestWithParam<Stalled_decoder>
{
};

// A decoder that stops writing misses its deadline: one line, status 1, in
// seconds, and nothing of it left running; and in this process, through
// read_points, the same line with no child left, running or a zombie.
TEST_P(StalledDecoder, OneLineInSecondsNothingLeftRunning)
{
  const Fake_decoder_dir fake(writes_its_pid + GetParam().script);
  Options options;
  options.arguments = {"scan.laz", "-o", output_name};
  options.time_limit = 20;
  const Outcome run = fake.dir.run(options);
  EXPECT_FALSE(run.timed_out) << describe(run);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_LT(run.seconds, 10);
  EXPECT_EQ(run.error, "Error: cannot read file scan.laz: " + GetParam().error + "\n");
  ASSERT_NE(fake.pid("decoder.pid"), 0);
  EXPECT_TRUE(gone(fake.pid("decoder.pid")));
  if (GetParam().grandchild)
  {
    ASSERT_NE(fake.pid("grandchild.pid"), 0);
    EXPECT_TRUE(gone(fake.pid("grandchild.pid")));
  }
  std::set<std::string> left = {"scan.laz",      "twin.las", "decoder", "decoder/node_modules",
                                "decoder/node_modules/laz-perf", "decoder/laz_decode.js", "decoder/decoder.pid"};
  if (GetParam().grandchild)
    left.insert("decoder/grandchild.pid");
  EXPECT_EQ(fake.dir.files(), left);

  const std::string path = (fake.dir.root() / "scan.laz").string();
  try
  {
    read_points(path);
    ADD_FAILURE() << "read";
  }
  catch (const Run_error& error)
  {
    EXPECT_EQ(std::string(error.what()), "cannot read file " + path + ": " + GetParam().error);
  }
  EXPECT_TRUE(gone(fake.pid("decoder.pid")));
  if (GetParam().grandchild)
    EXPECT_TRUE(gone(fake.pid("grandchild.pid")));
  expect_no_child_left();
}

INSTANTIATE_TEST_SUITE_P(
    Laz, StalledDecoder,
    ::testing::Values(
        Stalled_decoder{"NeverWrites", stays, "the LAZ decoder stopped answering: it wrote nothing in 2 s", false},
        Stalled_decoder{"StallsAfterTheHeader", writes_the_twin + "fs.writeSync(1, twin, 0, 227); " + stays,
                        "the LAZ decoder stopped answering: it wrote nothing for 1 s after its first 227 bytes",
                        false},
        Stalled_decoder{"NeverWritesAndSpawnsAGrandchild", spawns_a_grandchild + stays,
                        "the LAZ decoder stopped answering: it wrote nothing in 2 s", true},
        // Every point, then no end.
        Stalled_decoder{"NeverEnds", writes_the_twin + "fs.writeSync(1, twin); " + stays,
                        "the LAZ decoder stopped answering: it had not ended 1 s after writing its points",
                        false}),
    [](const ::testing::TestParamInfo<Stalled_decoder>& info) { return std::string(info.param.name); });

// A decoder that writes every point and ends, leaving a child of its own
// running: the read is whole, and the child is ended with it.
TEST(Laz, GrandchildOfADecoderThatEndedIsEnded)
{
  const Fake_decoder_dir fake(writes_its_pid + spawns_a_grandchild + writes_the_twin + "fs.writeSync(1, twin);");
  Options options;
  options.arguments = {"scan.laz", "-o", output_name};
  options.time_limit = 20;
  const Outcome run = fake.dir.run(options);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, no_normals_line("scan.laz"));
  ASSERT_NE(fake.pid("grandchild.pid"), 0);
  EXPECT_TRUE(gone(fake.pid("decoder.pid")));
  EXPECT_TRUE(gone(fake.pid("grandchild.pid")));
}

class SignalledRun : public ::testing::TestWithParam<int>
{
};

// The run ended by a signal while the decoder works (here: waits, within its
// deadline) ends by that signal, and takes the decoder and its child with
// it: even SIGKILL, which the run cannot handle, leaves neither running.
TEST_P(SignalledRun, EndsTheDecoderAndItsChild)
{
  const Fake_decoder_dir fake(writes_its_pid + spawns_a_grandchild + stays, nullptr);
  Options options;
  options.arguments = {"scan.laz", "-o", output_name};
  options.time_limit = 20;
  bool sent = false;
  options.while_running = [&](pid_t run) {
    if (!sent && fake.pid("grandchild.pid") != 0)
      sent = kill(run, GetParam()) == 0;
  };
  const Outcome run = fake.dir.run(options);
  ASSERT_TRUE(sent) << describe(run);
  EXPECT_FALSE(run.timed_out) << describe(run);
  EXPECT_EQ(run.signal, GetParam()) << describe(run);
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(gone(fake.pid("decoder.pid")));
  EXPECT_TRUE(gone(fake.pid("grandchild.pid")));
}

INSTANTIATE_TEST_SUITE_P(Laz, SignalledRun, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A LAZ file given as a FIFO is read once, and decoded from what was read:
// the decoder never opens the FIFO itself, whose writer is long gone.
TEST(Laz, FifoIsReadOnce)
{
  REQUIRE_DECODER();
  Workdir dir;
  // Small enough that the FIFO holds all of it: its writer is done before
  // anything reads it.
  Las_file las = sphere_las(2, 3);
  las.points.resize(200);
  las.colours.resize(200);
  const std::string laz = las_writer::laz_bytes(las);
  ASSERT_LT(laz.size(), 65536u);
  std::thread writer = fifo_fed_with(dir.root() / "scan.laz", laz);
  Options options;
  options.arguments = {"scan.laz", "-o", output_name, "--verbose"};
  options.time_limit = 10;
  const Outcome run = dir.run(options);
  writer.join();
  EXPECT_FALSE(run.timed_out) << describe(run);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_TRUE(starts_with(run.error, read_line("scan.laz", 200, 3) + " (took ")) << run.error;
  EXPECT_NE(run.error.find(no_normals_line("scan.laz")), std::string::npos) << run.error;
  EXPECT_EQ(dir.files(), std::set<std::string>{"scan.laz"});
}

// A device that never ends, named .laz: what it is shows in its first bytes,
// and the decoder refuses it at once.
TEST(Laz, EndlessDeviceIsRefusedAtOnce)
{
  REQUIRE_DECODER();
  Workdir dir;
  fs::create_symlink("/dev/zero", dir.root() / "zero.laz");
  Options options;
  options.arguments = {"zero.laz", "-o", output_name};
  options.time_limit = 10;
  const Outcome run = dir.run(options);
  EXPECT_FALSE(run.timed_out) << describe(run);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, "Error: cannot read file zero.laz: the LAZ decoder failed: it is no LAS or LAZ file: it "
                       "does not start with a 227-byte header with \"LASF\"\n");
}

} // namespace
