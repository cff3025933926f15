// A solve that stops converging, through the program: where its residual
// stopped falling below the residual the mesh cannot tell from converged,
// the run meshes and says so in a note; above it, the nearest pairs are
// merged as copies are, at twice the distance, and the points fitted again.

#include "harness.h"
#include "mesh_files.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace harness;

// Random samples of the unit sphere (tests/data/README.md), each meshed
// with its outward normals, under two seeds.
struct Stalled_case
{
  const char* name;
  const char* file;
  std::string fitted; // the fitting line's count
  bool note;          // the stall is noted, the points fitted as they are
};

void PrintTo(const Stalled_case& c, std::ostream* out) { *out << c.name; }

class StalledSolve : public ::testing::TestWithParam<Stalled_case>
{
};

TEST_P(StalledSolve, MeshesClosed)
{
  std::string xyz;
  for (const std::string& line : split_lines(read_file(fs::path(SOURCE_DIR) / "tests" / "data" / GetParam().file)))
    xyz += line + " " + line + "\n"; // on the unit sphere a point's outward normal is its position
  Workdir dir;
  dir.write_input(xyz);
  for (const char* seed : {"0", "3"})
  {
    SCOPED_TRACE(std::string("--seed ") + seed);
    const Outcome run = dir.run({"--verbose", "--seed", seed});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.error.find("fitting the implicit function .. to " + GetParam().fitted + " points"),
              std::string::npos)
        << run.error;
    std::smatch note;
    const bool noted = std::regex_search(run.error, note,
                                         std::regex("\nnote: the solve stopped at iteration ([0-9]+), where its "
                                                    "residual stopped falling \\(([0-9.e+-]+)\\)\n"));
    EXPECT_EQ(noted, GetParam().note) << run.error;
    if (noted)
      EXPECT_LT(std::stod(note[2]), 1e-5);
    EXPECT_NE(run.error.find(", 0 boundary edges, 1 part, seed " + std::string(seed) + "\n"), std::string::npos)
        << run.error;
    EXPECT_TRUE(CGAL::is_closed(mesh_files::read_mesh(dir.output())));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sphere, StalledSolve,
    ::testing::Values(
        // Stops at iteration 800 at 4.9e-6, just under the bound of 1e-5.
        Stalled_case{"JustUnderTheUsableResidual", "sphere_2000_stalled_solve.xyz", "2000", true},
        // Stops above it: its one copy merged as read, two more pairs merged
        // for the second fit.
        Stalled_case{"AboveItNearestPairsMerged", "sphere_2500_stalled_solve_merged.xyz", "2497", false}),
    [](const ::testing::TestParamInfo<Stalled_case>& info) { return std::string(info.param.name); });

} // namespace
