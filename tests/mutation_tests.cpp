// Hostile input: files derived from a valid sphere and torus by random edits
// (a fixed seed, so every run sees the same files). Whatever the file holds,
// surfrecon must end by itself, with status 0 and a readable mesh, or with
// status 1 and one line of its own on standard error, leaving no stray file
// and an earlier output untouched when it fails. A file that breaks this is
// saved in the build folder, under mutants/, to be looked at and, once the
// program is mended, moved to tests/mutants/, where the replay test runs it
// ever after. A failing run writes nothing into the source tree: a checkout
// may be read-only, and a finding is not a fixture until someone keeps it.

#include "harness.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/OFF.h>

#include <map>
#include <random>

using namespace harness;

namespace {

const fs::path mutants_dir = fs::path(SOURCE_DIR) / "tests" / "mutants";
const fs::path found_dir = fs::path(BINARY_DIR) / "mutants";
const std::string earlier_output = "an earlier mesh\n";

// Checks the promise on one run of `input`, read from data/kitten.xyz or,
// when named, from `file`; returns what was broken, if anything, and counts
// the run's status in `statuses`.
std::string broken_promise(const std::string& input, std::map<int, int>& statuses,
                           const std::string& file = "")
{
  Workdir dir;
  if (file.empty())
    dir.write_input(input);
  else
    write_file(dir.root() / file, input);
  write_file(dir.output(), earlier_output);
  Options bounded;
  bounded.time_limit = 30;
  if (!file.empty())
    bounded.arguments = {file, "-o", output_name};
  const Outcome run = dir.run(bounded);
  ++statuses[run.status];
  if (run.timed_out)
    return "no end within 30 s";
  if (run.signal != 0)
    return "killed by signal " + std::to_string(run.signal);
  std::set<std::string> expected_files{output_name};
  if (!file.empty())
    expected_files.insert(file);
  if (dir.files() != expected_files)
    return "files left behind beside the output";
  if (run.status == 0)
  {
    std::vector<CGAL::Epick::Point_3> points;
    std::vector<std::vector<std::size_t>> polygons;
    if (!run.error.empty())
      return "success with a message: " + run.error;
    if (!CGAL::IO::read_OFF(dir.output().string(), points, polygons))
      return "success without a readable mesh";
    return "";
  }
  if (run.status != 1)
    return "status " + std::to_string(run.status);
  if (read_file(dir.output()) != earlier_output)
    return "a failed run changed the earlier output";
  // One line of ours, and nothing else.
  const std::vector<std::string> lines = split_lines(run.error);
  if (lines.size() != 1 || lines.back().rfind("Error: ", 0) != 0 || run.error.back() != '\n')
    return "failure without one error line: \"" + run.error.substr(0, 300) + "\"";
  return "";
}

// One random edit of the kinds a damaged or hand-made file shows.
std::string mutate(std::string text, std::mt19937_64& random)
{
  auto below = [&](std::size_t n) { return n == 0 ? 0 : std::size_t(random() % n); };
  static const std::vector<std::string> extremes = {
      "1e308", "-1e308", "1e-320", "-0", "nan", "inf", "0x1p3", "12345678901234567890",
      "-99999999999999999999", "1e309", "4.9e-324", "1e-30"};
  static const std::vector<std::string> odd_bytes = {"\t", "\r", std::string(1, '\0'), "\xff",
                                                     "\xc3\x28", "\xe2\x82", " "};
  std::vector<std::string> lines = split_lines(text);
  switch (below(10))
  {
  case 0: // a flipped bit
    if (!text.empty())
      text[below(text.size())] ^= char(1 << below(8));
    return text;
  case 1: // a line deleted
    if (!lines.empty())
      lines.erase(lines.begin() + below(lines.size()));
    return join_lines(lines);
  case 2: // a line duplicated
    if (!lines.empty())
    {
      const std::size_t at = below(lines.size());
      lines.insert(lines.begin() + at, lines[at]);
    }
    return join_lines(lines);
  case 3: // two lines swapped
    if (!lines.empty())
      std::swap(lines[below(lines.size())], lines[below(lines.size())]);
    return join_lines(lines);
  case 4: // cut short
    return text.substr(0, below(text.size() + 1));
  case 5: // an odd byte inserted
    return text.insert(below(text.size() + 1), odd_bytes[below(odd_bytes.size())]);
  case 6: // a number replaced by an extreme
  case 7:
  {
    if (lines.empty())
      return text;
    std::string& line = lines[below(lines.size())];
    std::istringstream words(line);
    std::vector<std::string> values;
    for (std::string word; words >> word;)
      values.push_back(word);
    if (!values.empty())
      values[below(values.size())] = extremes[below(extremes.size())];
    line.clear();
    for (const auto& value : values)
      line += value + " ";
    return join_lines(lines);
  }
  case 8: // a line a megabyte long
  {
    const std::string filler = below(2) ? std::string(1 << 20, '7') : std::string(1 << 20, ' ') + "x";
    lines.insert(lines.begin() + below(lines.size() + 1), "0 0 " + filler);
    return join_lines(lines);
  }
  default: // a count line of 2^64, or of 2^64 - 1
    return (below(2) ? "18446744073709551616\n" : "18446744073709551615\n") + text;
  }
}

// A binary PLY of the sphere, as a scanner writes one.
std::string sphere_ply()
{
  const auto points = surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 2000, 7);
  std::string text = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                     std::to_string(points.size()) + "\n";
  for (const char* name : {"x", "y", "z", "nx", "ny", "nz"})
    text += std::string("property float ") + name + "\n";
  text += "end_header\n";
  for (const auto& p : points)
    for (double value : {p.position.x, p.position.y, p.position.z, p.normal.x, p.normal.y, p.normal.z})
    {
      const float single = float(value);
      text.append(reinterpret_cast<const char*>(&single), sizeof single);
    }
  return text;
}

std::string fixture(const std::string& shape)
{
  if (shape == "ply")
    return sphere_ply();
  return shape == "sphere" ? sphere_points(2000) : torus_points(2000);
}

// Where each fixture is read from: the sample's place, or a file named on
// the command line.
std::string fixture_file(const std::string& shape) { return shape == "ply" ? "scan.ply" : ""; }

class Mutants : public ::testing::TestWithParam<const char*>
{
};

TEST_P(Mutants, EveryRunEndsCleanly)
{
  const std::string shape = GetParam();
  const std::string original = fixture(shape);
  std::mt19937_64 random(shape == "sphere" ? 1 : shape == "torus" ? 2 : 3);
  std::map<int, int> statuses;
  for (int index = 0; index < 120; ++index)
  {
    std::string input = original;
    for (std::size_t edits = 1 + random() % 3; edits > 0; --edits)
      input = mutate(input, random);
    const std::string broken = broken_promise(input, statuses, fixture_file(shape));
    if (!broken.empty())
    {
      const fs::path saved =
          found_dir / (shape + "-" + std::to_string(index) + (shape == "ply" ? ".ply" : ".xyz"));
      fs::create_directories(found_dir);
      write_file(saved, input);
      ADD_FAILURE() << "mutant " << index << ": " << broken << "; saved as " << saved;
    }
  }
  // The edits must reach both ends: meshes and refusals.
  std::cout << shape << " mutants: " << statuses[0] << " meshed, " << statuses[1] << " refused\n";
  EXPECT_GT(statuses[0], 10);
  EXPECT_GT(statuses[1], 10);
}

INSTANTIATE_TEST_SUITE_P(FromValidFiles, Mutants, ::testing::Values("sphere", "torus", "ply"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// Command lines that once ran on without end, one argument a line (as the
// fuzzer wrote them), run as the fuzzer ran them: on its seed sphere, under
// the default seed. Each ends within 10 s, by itself, with a mesh or one line.
std::string broken_command_line(const std::string& lines)
{
  Workdir dir;
  dir.write_input(read_file(fs::path(SOURCE_DIR) / "tests" / "fuzz_corpus" / "text" / "sphere.xyz"));
  Options bounded;
  bounded.time_limit = 10;
  bounded.arguments = split_lines(lines);
  const Outcome run = dir.run(bounded);
  if (run.timed_out)
    return "no end within 10 s";
  if (run.signal != 0)
    return "killed by signal " + std::to_string(run.signal);
  if (run.status == 0)
    return "";
  const std::vector<std::string> error = split_lines(run.error);
  if (run.status > 2 || error.size() != 1 || error[0].rfind("Error: ", 0) != 0)
    return "status " + std::to_string(run.status) + " with \"" + run.error.substr(0, 300) + "\"";
  return "";
}

// Files that once broke the promise, kept so the fault never returns: data
// read as the extension says, and command lines (.args).
TEST(Mutants, SavedFilesEndCleanly)
{
  if (!fs::exists(mutants_dir))
    GTEST_SKIP() << "no saved mutants";
  for (const auto& entry : fs::directory_iterator(mutants_dir))
  {
    std::map<int, int> statuses;
    const std::string extension = entry.path().extension().string();
    const std::string content = read_file(entry.path());
    if (extension == ".args")
      EXPECT_EQ(broken_command_line(content), "") << entry.path();
    else
      EXPECT_EQ(broken_promise(content, statuses,
                               extension == ".ply" || extension == ".off" ? "scan" + extension : ""),
                "")
          << entry.path();
  }
}

// Out of memory: the allocator's failure ends the run like any other, at
// whatever stage it strikes. A 20,000-point sphere needs about 55 MB of
// address space.
class OutOfMemory : public ::testing::TestWithParam<rlim_t>
{
};

TEST_P(OutOfMemory, ReportedInOneLine)
{
  Workdir dir;
  dir.write_input(sphere_points(20000));
  Options small_memory;
  small_memory.address_space_limit = GetParam() << 20;
  const Outcome run = dir.run(small_memory);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, "Error: out of memory while reconstructing data/kitten.xyz\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Megabytes, OutOfMemory, ::testing::Values(16, 32, 48));

// Where the limit falls among the stages on several threads (the searches,
// the index's tree, the assembly), a run either ends or says it ran out, in
// its own line: never an abort from a thread the shortage struck (20,000
// points on all processors aborted at most limits from 140 to 260 MB).
class NearlyEnoughMemory : public ::testing::TestWithParam<rlim_t>
{
};

TEST_P(NearlyEnoughMemory, EndsOrSaysSo)
{
  Workdir dir;
  dir.write_input(sphere_points(20000));
  Options limited;
  limited.address_space_limit = GetParam() << 20;
  const Outcome run = dir.run(limited);
  if (run.status == 0)
  {
    EXPECT_EQ(run.error, "") << describe(run);
    EXPECT_TRUE(fs::exists(dir.output())) << describe(run);
  }
  else
  {
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.error, "Error: out of memory while reconstructing data/kitten.xyz\n");
    EXPECT_EQ(dir.files(), std::set<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Megabytes, NearlyEnoughMemory,
                         ::testing::Range(rlim_t(64), rlim_t(336), rlim_t(16)));

} // namespace
