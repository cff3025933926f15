// The checks as users meet them: every refusal names an option that mends
// it, never one the run already has, and the run with that option meshes;
// repeated points are merged, not crashed on or looped over.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

namespace {

using namespace harness;
namespace sampler = surface_sampler;

// A 3,000-point unit sphere, with or without normals.
std::vector<sampler::Oriented_point> sphere_samples()
{
  return sampler::sample(sampler::sphere({0, 0, 0}, 1), 3000, 5);
}

std::string without_normals(const std::string& xyz)
{
  std::string text;
  for (const std::string& line : split_lines(xyz))
  {
    std::istringstream values(line);
    double x, y, z;
    values >> x >> y >> z;
    std::ostringstream position;
    position.precision(9);
    position << x << " " << y << " " << z;
    text += position.str() + "\n";
  }
  return text;
}

// `count` points strewn through the sphere's box, with random normals.
std::string scatter(std::size_t count)
{
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> coordinate(-1.2, 1.2), direction(-1, 1);
  std::vector<sampler::Oriented_point> points;
  for (std::size_t i = 0; i < count; ++i)
    points.push_back({{coordinate(random), coordinate(random), coordinate(random)},
                      {direction(random), direction(random), 1}});
  return sampler::to_xyz(points);
}

const std::string far_points = "40 0 0 1 0 0\n40.1 0 0 0 1 0\n-30 5 0 0 0 1\n";

struct Advice_case
{
  const char* name;
  std::function<std::string()> input;
  std::vector<std::string> arguments; // the run's own
  std::string refusal;                // a pattern for the whole of standard error
  std::string option;                 // the one it names
};

void PrintTo(const Advice_case& c, std::ostream* out) { *out << c.name; }

class Advice : public ::testing::TestWithParam<Advice_case>
{
};

TEST_P(Advice, FollowedItMeshes)
{
  const Advice_case& row = GetParam();
  Workdir dir;
  dir.write_input(row.input());
  const Outcome refused = dir.run(row.arguments);
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_TRUE(std::regex_match(refused.error, std::regex(row.refusal))) << refused.error;
  EXPECT_NE(refused.error.find(" " + row.option + " "), std::string::npos) << refused.error;
  for (const std::string& given : row.arguments)
    EXPECT_EQ(refused.error.find(given), std::string::npos) << refused.error;
  EXPECT_EQ(dir.files(), std::set<std::string>{});

  std::vector<std::string> followed = row.arguments;
  followed.push_back(row.option);
  const Outcome meshed = dir.run(followed);
  EXPECT_EQ(meshed.status, 0) << describe(meshed);
  EXPECT_EQ(meshed.error, "");
  EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
}

const std::string off_surface =
    "Error: [0-9]+ points of data/kitten.xyz lie off its surface, with no neighbours near them; "
    "run with --remove-outliers to drop them(?: and [0-9]+ more points? it finds isolated)?\n";

INSTANTIATE_TEST_SUITE_P(
    Checks, Advice,
    ::testing::Values(
        Advice_case{"Scattered", [] { return sampler::to_xyz(sphere_samples()) + scatter(90); },
                    {}, off_surface, "--remove-outliers"},
        Advice_case{"FarPoints", [] { return sampler::to_xyz(sphere_samples()) + far_points; }, {},
                    "Error: stray points in data/kitten.xyz \\(3 far from the rest\\); run with "
                    "--remove-outliers to drop them\n",
                    "--remove-outliers"},
        Advice_case{"SmallGroupApart",
                    [] {
                      return sampler::to_xyz(sphere_samples()) +
                             sampler::to_xyz(sampler::sample(sampler::sphere({1.6, 0, 0}, 0.02), 20, 2));
                    },
                    {},
                    "Error: 20 points of data/kitten.xyz lie in small groups apart from the rest; "
                    "run with --remove-outliers to drop them\n",
                    "--remove-outliers"},
        Advice_case{"PositionsOnly", [] { return without_normals(sampler::to_xyz(sphere_samples())); },
                    {},
                    std::regex_replace(no_normals_line("data/kitten.xyz"),
                                       std::regex(R"([()])"), R"(\$&)"),
                    "--estimate-normals"},
        // In front of the origin, as a depth camera's frame lies, but seen
        // twice along each ray from it: an object, not a frame.
        Advice_case{"PositionsOnlyInFrontOfTheOrigin",
                    [] {
                      auto points = sphere_samples();
                      for (auto& p : points)
                        p.position = p.position + sampler::Vec3{0, 0, 3};
                      return without_normals(sampler::to_xyz(points));
                    },
                    {},
                    std::regex_replace(no_normals_line("data/kitten.xyz"),
                                       std::regex(R"([()])"), R"(\$&)"),
                    "--estimate-normals"},
        // Refused before the normals are estimated, for what the estimate
        // cannot mend, and the advice is the other option.
        Advice_case{"PositionsOnlyScattered",
                    [] { return without_normals(sampler::to_xyz(sphere_samples()) + scatter(90)); },
                    {"--estimate-normals"}, off_surface, "--remove-outliers"},
        Advice_case{"PositionsOnlyFarPoints",
                    [] { return without_normals(sampler::to_xyz(sphere_samples()) + far_points); },
                    {"--estimate-normals"},
                    "Error: stray points in data/kitten.xyz \\(3 far from the rest\\); run with "
                    "--remove-outliers to drop them\n",
                    "--remove-outliers"}),
    [](const ::testing::TestParamInfo<Advice_case>& info) { return std::string(info.param.name); });

// The points around a point set the scale it is judged by, and points
// drawn at random leave chance gaps, beside which a point's neighbours lie
// four to six times farther than theirs: such a point lies on the surface
// through them, and is no outlier. A sphere whose density falls a
// hundredfold from pole to pole, and the cat drawn in strips of two
// densities (their edges are where the gaps stand out), mesh closed at the
// first run. Each also under a seed that once went wrong on it (the one
// the clock gave, when the clock seeded the mesher): the mesher's first
// points gave no facet (and the mesh was taken for an open scan's), or met
// a sheet of the function far from every point, which grew past the vertex
// limit.
struct Uneven_case
{
  const char* name;
  std::function<std::vector<sampler::Oriented_point>()> points;
  std::optional<std::string> seed; // none: the default
};

void PrintTo(const Uneven_case& c, std::ostream* out) { *out << c.name; }

class UnevenDensity : public ::testing::TestWithParam<Uneven_case>
{
};

TEST_P(UnevenDensity, MeshesWithNoOption)
{
  Workdir dir;
  dir.write_input(sampler::to_xyz(GetParam().points()));
  std::vector<std::string> arguments = {"--verbose"};
  if (GetParam().seed)
    arguments.insert(arguments.end(), {"--seed", *GetParam().seed});
  const Outcome run = dir.run(arguments);
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.error.find(", 0 boundary edges, 1 part, seed "), std::string::npos) << run.error;
}

std::vector<sampler::Oriented_point> cat_halves()
{
  return sampler::banded_sample(sampler::kitten(), 20000, 6, 30, 2, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Random, UnevenDensity,
    ::testing::Values(
        Uneven_case{"SphereFallingAHundredfold",
                    [] { return sampler::uneven_sample(sampler::sphere({0, 0, 0}, 1), 6000, 3, 100); }},
        Uneven_case{"CatInStrips", [] { return sampler::banded_sample(sampler::kitten(), 20000, 4, 10, 7, 1); }},
        Uneven_case{"CatHalvesOfTwoDensities", cat_halves},
        Uneven_case{"CatHalvesFirstPointsGiveNoFacet", cat_halves, "1704067292"},
        Uneven_case{"CatHalvesSheetFarFromThePoints", cat_halves, "1704067309"}),
    [](const ::testing::TestParamInfo<Uneven_case>& info) { return std::string(info.param.name); });

// Copies of points are merged as they are read, and said so: a file written
// twice over gives the mesh of the file once, byte for byte.
TEST(Duplicates, MergedToTheSameMesh)
{
  Workdir dir;
  const std::string once = sampler::to_xyz(sphere_samples());
  Options run_options;
  dir.write_input(once);
  run_options.arguments = {"-o", "once.off"};
  ASSERT_EQ(dir.run(run_options).status, 0);
  dir.write_input(once + once);
  run_options.arguments = {"-o", "twice.off", "--verbose"};
  const Outcome twice = dir.run(run_options);
  ASSERT_EQ(twice.status, 0) << describe(twice);
  EXPECT_NE(twice.error.find(".. 6000 points, 3000 repeated ones merged (took "), std::string::npos)
      << twice.error;
  const std::string mesh = read_file(dir.root() / "once.off");
  EXPECT_GT(mesh.size(), 1000u);
  EXPECT_TRUE(read_file(dir.root() / "twice.off") == mesh);

  // One copy is said in the singular.
  const std::size_t line_end = once.find('\n');
  dir.write_input(once + once.substr(0, line_end + 1));
  run_options.arguments = {"-o", "one_more.off", "--verbose"};
  const Outcome one_more = dir.run(run_options);
  ASSERT_EQ(one_more.status, 0) << describe(one_more);
  EXPECT_NE(one_more.error.find(".. 3001 points, 1 repeated one merged (took "), std::string::npos)
      << one_more.error;
}

// Points that fill a volume, random or on a grid, and points of a surface
// however noisy or thick: the volumes are refused before the normals are
// estimated, the surfaces mesh. Once a cube of random points meshed, with
// status 0, into a 217-part blob, 42% of it inside out.
struct Volume_case
{
  const char* name;
  std::function<std::string()> positions;
  bool refused;
};

void PrintTo(const Volume_case& c, std::ostream* out) { *out << c.name; }

class Volumes : public ::testing::TestWithParam<Volume_case>
{
};

TEST_P(Volumes, RefusedAndSurfacesKept)
{
  Workdir dir;
  dir.write_input(GetParam().positions());
  Options limited;
  limited.time_limit = 30;
  limited.arguments = {"--estimate-normals"};
  const Outcome run = dir.run(limited);
  if (GetParam().refused)
  {
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.error, "Error: the points of data/kitten.xyz fill a volume rather than lie on a "
                         "surface: around most of them the 96 nearest spread alike in every "
                         "direction; give it the scan of a surface\n");
    EXPECT_EQ(dir.files(), std::set<std::string>{});
  }
  else
  {
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.error, "");
  }
}

// `count` points, each drawn by `draw`, one line each.
std::string drawn(std::size_t count, const std::function<std::array<double, 3>(std::mt19937_64&)>& draw)
{
  std::mt19937_64 random(11);
  std::ostringstream text;
  text.precision(9);
  for (std::size_t i = 0; i < count; ++i)
  {
    const std::array<double, 3> p = draw(random);
    text << p[0] << " " << p[1] << " " << p[2] << "\n";
  }
  return text.str();
}

double uniform(std::mt19937_64& random, double low, double high)
{
  return std::uniform_real_distribution<double>(low, high)(random);
}

// 20,000 points over a 10 x 10 square, their spacing 10 / sqrt(20,000).
constexpr std::size_t slab_count = 20000;
constexpr double slab_side = 10;

// A slab `spacings` thick, in the spacing of points filling it: its
// thickness t solves t = spacings * (side^2 t / count)^(1/3).
std::string slab(double spacings)
{
  const double thickness = std::pow(spacings, 1.5) * slab_side / std::sqrt(double(slab_count));
  return drawn(slab_count, [thickness](std::mt19937_64& r) {
    return std::array<double, 3>{uniform(r, 0, slab_side), uniform(r, 0, slab_side),
                                 uniform(r, 0, thickness)};
  });
}

// A wall whose points lie off it by a normal noise of `spacings` of its
// points' spacing.
std::string noisy_wall(double spacings)
{
  const double sigma = spacings * slab_side / std::sqrt(double(slab_count));
  return drawn(slab_count, [sigma](std::mt19937_64& r) {
    return std::array<double, 3>{uniform(r, 0, slab_side), uniform(r, 0, slab_side),
                                 std::normal_distribution<double>(0, sigma)(r)};
  });
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Volumes,
    ::testing::Values(
        Volume_case{"RandomCube",
                    [] {
                      return drawn(20000, [](std::mt19937_64& r) {
                        return std::array<double, 3>{uniform(r, -1, 1), uniform(r, -1, 1),
                                                     uniform(r, -1, 1)};
                      });
                    },
                    true},
        Volume_case{"GridCube",
                    [] {
                      std::ostringstream text;
                      for (int i = 0; i < 27; ++i)
                        for (int j = 0; j < 27; ++j)
                          for (int k = 0; k < 27; ++k)
                            text << i << " " << j << " " << k << "\n";
                      return text.str();
                    },
                    true},
        Volume_case{"RandomBall",
                    [] {
                      return drawn(20000, [](std::mt19937_64& r) {
                        for (;;)
                        {
                          const std::array<double, 3> p{uniform(r, -1, 1), uniform(r, -1, 1),
                                                        uniform(r, -1, 1)};
                          if (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] < 1)
                            return p;
                        }
                      });
                    },
                    true},
        Volume_case{"SlabSevenSpacingsThick", [] { return slab(7); }, true},
        Volume_case{"SlabThreeSpacingsThick", [] { return slab(3); }, false},
        Volume_case{"WallWithNoiseOfTwoSpacings", [] { return noisy_wall(2); }, false}),
    [](const ::testing::TestParamInfo<Volume_case>& info) { return std::string(info.param.name); });

// A random sample of a surface leaves a few pairs close by chance, about 1
// in 3,000 within a hundredth of the spacing; such pairs are no copies.
// 30,000 random points of a sphere with one exact copy added were read as
// "110 repeated ones merged".
TEST(Duplicates, ARandomSampleIsNotCopies)
{
  auto points = sampler::uneven_sample(sampler::sphere({0, 0, 0}, 1), 30000, 1, 5);
  points.push_back(points[17]);
  Workdir dir;
  dir.write_input(sampler::to_xyz(points, 17));
  Options verbose;
  verbose.arguments = {"--verbose", "--fit-points", "2000"};
  const Outcome run = dir.run(verbose);
  ASSERT_EQ(run.status, 0) << describe(run);
  std::smatch merged;
  ASSERT_TRUE(std::regex_search(run.error, merged,
                                std::regex("30001 points, ([0-9]+) repeated ones? merged")))
      << run.error;
  EXPECT_GE(std::stoul(merged[1]), 1u);
  EXPECT_LE(std::stoul(merged[1]), 10u);
}

// Fifty thousand copies of one point once overflowed the stack in the
// kd-tree's build; every point of a small sphere written seven times once
// ran without end. Now they end at once: too few distinct points, or a mesh.
TEST(Duplicates, ManyCopiesEndAtOnce)
{
  Workdir dir;
  std::string copies = "1 0 0 1 0 0\n0 1 0 0 1 0\n0 0 1 0 0 1\n-1 -1 -1 -1 -1 -1\n";
  for (int i = 0; i < 50000; ++i)
    copies += "0.1 0.2 0.3 0 0 1\n";
  dir.write_input(copies);
  Options limited;
  limited.time_limit = 20;
  const Outcome one_point = dir.run(limited);
  EXPECT_EQ(one_point.status, 1) << describe(one_point);
  EXPECT_EQ(one_point.error,
            "Error: too few points in data/kitten.xyz (5); the reconstruction needs at least 10\n");

  const std::string small = sampler::to_xyz(sampler::sample(sampler::sphere({0, 0, 0}, 1), 20, 1));
  std::string seven_times;
  for (int i = 0; i < 7; ++i)
    seven_times += small;
  dir.write_input(seven_times);
  const Outcome sphere = dir.run(limited);
  EXPECT_FALSE(sphere.timed_out) << describe(sphere);
  EXPECT_EQ(sphere.status, 0) << describe(sphere);
}

// A scan written again with float jitter, as registration and merging
// leave it: every copy lies far nearer its twin than any point of the scan
// to its neighbours. Unmerged, seven jittered copies were refused as small
// groups apart, and two were fitted for minutes and gigabytes; merged as
// they are read, each meshes as the scan once, closed, within seconds.
TEST(Duplicates, NearCopiesMergedAsRead)
{
  const auto once = sampler::uneven_sample(sampler::sphere({0, 0, 0}, 1), 2000, 9, 1);
  std::mt19937_64 random(4);
  for (const std::vector<double>& jitters :
       {std::vector<double>{1e-15, 1e-13, 1e-11, 1e-9, 1e-8, 1e-7, 1e-6}, std::vector<double>{2e-5}})
  {
    std::vector<sampler::Oriented_point> copies = once;
    for (const double jitter : jitters)
    {
      std::normal_distribution<double> offset(0, jitter);
      for (const auto& p : once)
        copies.push_back({p.position + sampler::Vec3{offset(random), offset(random), offset(random)},
                          p.normal});
    }
    Workdir dir;
    dir.write_input(sampler::to_xyz(copies, 17));
    Options limited;
    limited.time_limit = 30;
    limited.arguments = {"--verbose"};
    const Outcome run = dir.run(limited);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_LT(run.seconds, 10);
    std::smatch merged;
    ASSERT_TRUE(std::regex_search(run.error, merged, std::regex("([0-9]+) repeated ones merged")))
        << run.error;
    // Every copy, and perhaps a few of the scan's own closest pairs.
    EXPECT_GE(std::stoul(merged[1]), jitters.size() * once.size());
    EXPECT_LE(std::stoul(merged[1]), jitters.size() * once.size() + once.size() / 50);
    EXPECT_NE(run.error.find(" 0 boundary edges, 1 part, seed 0\n"), std::string::npos) << run.error;
  }
}

} // namespace
