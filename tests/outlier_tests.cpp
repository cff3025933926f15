// Points strewn through and around a scan, as users meet them: the run
// refuses them naming --remove-outliers, and with it meshes the scan's
// surface alone, however thick the strewn points lie.

#include "harness.h"
#include "mesh_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace harness;
namespace sampler = surface_sampler;

struct Strewn_case
{
  const char* name;
  double share; // strewn points, of the sphere's
  double reach; // half the side of the box they are strewn through
};

void PrintTo(const Strewn_case& c, std::ostream* out) { *out << c.name; }

class StrewnPoints : public ::testing::TestWithParam<Strewn_case>
{
};

// An unevenly drawn unit sphere and a sparser one beside it, and points
// strewn through a box about the first. Thick enough, the strewn points are
// each other's neighbours and vouch for each other; they must still go, and
// the mesh must be the spheres': every vertex within 3 of the first
// sphere's spacings (0.1) of one of them. (Those strewn points left lie
// within a few spacings of the surface.)
TEST_P(StrewnPoints, RefusedThenRemovedLeavingTheSurface)
{
  auto surface = sampler::uneven_sample(sampler::sphere({0, 0, 0}, 1), 6000, 3, 4);
  const auto beside = sampler::uneven_sample(sampler::sphere({3, 0, 0}, 0.5), 800, 5, 2);
  surface.insert(surface.end(), beside.begin(), beside.end());
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> coordinate(-GetParam().reach, GetParam().reach), direction(-1, 1);
  auto points = surface;
  for (std::size_t i = 0; i < GetParam().share * double(surface.size()); ++i)
    points.push_back({{coordinate(random), coordinate(random), coordinate(random)},
                      {direction(random), direction(random), 1}});
  Workdir dir;
  dir.write_input(sampler::to_xyz(points));
  const Outcome refused = dir.run(Options{});
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_NE(refused.error.find(" --remove-outliers "), std::string::npos) << refused.error;

  for (const char* seed : {"0", "7"})
  {
    SCOPED_TRACE(std::string("--seed ") + seed);
    const Outcome removed = dir.run({"--remove-outliers", "--verbose", "--seed", seed});
    ASSERT_EQ(removed.status, 0) << describe(removed);
    EXPECT_NE(removed.error.find(std::string(" 2 parts, seed ") + seed + "\n"), std::string::npos) << removed.error;
    const mesh_files::Mesh mesh = mesh_files::read_mesh(dir.output());
    ASSERT_GT(mesh.number_of_vertices(), 100u);
    std::size_t off = 0;
    for (const auto& p : mesh.points())
    {
      const double first = std::sqrt(p.x() * p.x() + p.y() * p.y() + p.z() * p.z()) - 1;
      const double second = std::sqrt((p.x() - 3) * (p.x() - 3) + p.y() * p.y() + p.z() * p.z()) - 0.5;
      off += std::min(std::fabs(first), std::fabs(second)) > 0.1;
    }
    EXPECT_EQ(off, 0u) << "of " << mesh.number_of_vertices() << " vertices";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, StrewnPoints,
    ::testing::Values(Strewn_case{"AFewThroughTheBox", 0.005, 1.2}, Strewn_case{"ThickThroughTheBox", 0.05, 1.2}),
    [](const ::testing::TestParamInfo<Strewn_case>& info) { return std::string(info.param.name); });

} // namespace
