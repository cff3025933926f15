// A solve that stops converging, through the program: where its residual
// stopped falling below the residual the mesh cannot tell from converged,
// the run meshes and says so in a note; above it, it refuses.

#include "harness.h"
#include "mesh_files.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace harness;

// A random sample of the unit sphere (tests/data/README.md) whose solve,
// with the outward normals, stops at iteration 800 with its residual at
// 4.9e-6, just under the bound of 1e-5: it meshes closed, under any seed,
// and the note names the residual.
TEST(StalledSolve, JustUnderTheUsableResidualMeshesWithANote)
{
  std::string xyz;
  for (const std::string& line :
       split_lines(read_file(fs::path(SOURCE_DIR) / "tests" / "data" / "sphere_2000_stalled_solve.xyz")))
    xyz += line + " " + line + "\n"; // on the unit sphere a point's outward normal is its position
  Workdir dir;
  dir.write_input(xyz);
  for (const char* seed : {"0", "3"})
  {
    SCOPED_TRACE(std::string("--seed ") + seed);
    const Outcome run = dir.run({"--verbose", "--seed", seed});
    ASSERT_EQ(run.status, 0) << describe(run);
    std::smatch note;
    ASSERT_TRUE(std::regex_search(run.error, note,
                                  std::regex("\nnote: the solve stopped at iteration ([0-9]+), where its "
                                             "residual stopped falling \\(([0-9.e+-]+)\\)\n")))
        << run.error;
    EXPECT_LT(std::stod(note[2]), 1e-5);
    EXPECT_NE(run.error.find(", 0 boundary edges, 1 part, seed " + std::string(seed) + "\n"), std::string::npos)
        << run.error;
    EXPECT_TRUE(CGAL::is_closed(mesh_files::read_mesh(dir.output())));
  }
}

} // namespace
