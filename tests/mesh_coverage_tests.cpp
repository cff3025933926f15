// The bench's measures of any tool's mesh: which way its area faces, and how
// much of it the largest piece holds, on octahedra whose answers are known.

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

namespace {

// An octahedron of the given size around `centre`, outward or turned inside
// out, as OFF text; with its face centres and their outward normals as xyz.
struct Octahedron
{
  double x, y, z, size;
};

std::string off_of(const std::vector<Octahedron>& shapes, bool outward)
{
  std::ostringstream off;
  off << "OFF\n" << 6 * shapes.size() << " " << 8 * shapes.size() << " 0\n";
  for (const auto& o : shapes)
    for (int axis = 0; axis < 3; ++axis)
      for (int sign : {1, -1})
        off << o.x + (axis == 0) * sign * o.size << " " << o.y + (axis == 1) * sign * o.size << " "
            << o.z + (axis == 2) * sign * o.size << "\n";
  // Corners 0..5 are +x -x +y -y +z -z; each face takes one of each pair.
  for (std::size_t shape = 0; shape < shapes.size(); ++shape)
    for (int sx : {0, 1})
      for (int sy : {0, 1})
        for (int sz : {0, 1})
        {
          std::size_t a = 6 * shape + sx, b = 6 * shape + 2 + sy, c = 6 * shape + 4 + sz;
          // Counter-clockwise seen from outside when the signs' parity is even.
          if (((sx + sy + sz) % 2 == 1) == outward)
            std::swap(a, b);
          off << "3 " << a << " " << b << " " << c << "\n";
        }
  return off.str();
}

std::string face_centres(const std::vector<Octahedron>& shapes, double normal_sign)
{
  std::ostringstream xyz;
  for (const auto& o : shapes)
    for (int sx : {1, -1})
      for (int sy : {1, -1})
        for (int sz : {1, -1})
          xyz << o.x + sx * o.size / 3 << " " << o.y + sy * o.size / 3 << " " << o.z + sz * o.size / 3
              << " " << normal_sign * sx << " " << normal_sign * sy << " " << normal_sign * sz << "\n";
  return xyz.str();
}

double measure(const harness::Workdir& dir, const std::string& off, const std::string& xyz,
               const std::string& facing, const std::string& field)
{
  harness::write_file(dir.root() / "mesh.off", off);
  harness::write_file(dir.root() / "points.xyz", xyz);
  const std::string command = harness::quoted(MESH_COVERAGE) + " " +
                              harness::quoted((dir.root() / "mesh.off").string()) + " " +
                              harness::quoted((dir.root() / "points.xyz").string()) + " " + facing;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe))
    output += buffer;
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << command;
  std::smatch value;
  EXPECT_TRUE(std::regex_search(output, value, std::regex("\"" + field + "\": ([-0-9.e]+)")))
      << field << " not in " << output;
  return value.empty() ? -1 : std::stod(value[1]);
}

struct Facing_case
{
  const char* name;
  bool outward;       // the mesh's facets
  double normal_sign; // the points' normals: +1 outward
  std::string facing;
  double wrong; // the share of the area facing wrong
};

class Area_facing_wrong : public ::testing::TestWithParam<Facing_case>
{
};

TEST_P(Area_facing_wrong, CountsTheAreaTurnedAgainstTheExpectedSide)
{
  const auto& c = GetParam();
  const std::vector<Octahedron> shape{{3, -2, 5, 1.5}};
  harness::Workdir dir;
  EXPECT_NEAR(measure(dir, off_of(shape, c.outward), face_centres(shape, c.normal_sign), c.facing,
                      "area_facing_wrong"),
              c.wrong, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Octahedra, Area_facing_wrong,
    ::testing::Values(
        Facing_case{"outward_from_a_point_inside", true, 1, "--towards-point 3,-2,5", 1},
        Facing_case{"inward_from_a_point_inside", false, 1, "--towards-point 3,-2,5", 0},
        Facing_case{"outward_from_a_point_far_above", true, 1, "--towards-point 3,-2,500", 0.5},
        Facing_case{"outward_towards_the_sky", true, 1, "--towards-direction 0,0,1", 0.5},
        Facing_case{"outward_along_outward_normals", true, 1, "--along-normals", 0},
        Facing_case{"inward_along_outward_normals", false, 1, "--along-normals", 1},
        Facing_case{"outward_along_inward_normals", true, -1, "--along-normals", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LargestPiece, HoldsItsShareOfTheArea)
{
  // Areas go with the square of the size: 2² / (2² + 1²).
  const std::vector<Octahedron> shapes{{0, 0, 0, 2}, {10, 0, 0, 1}};
  harness::Workdir dir;
  const std::string off = off_of(shapes, true), xyz = face_centres(shapes, 1);
  EXPECT_NEAR(measure(dir, off, xyz, "", "largest_piece_area"), 0.8, 1e-9);
  EXPECT_EQ(measure(dir, off, xyz, "", "components"), 2);
}

} // namespace
