// Scans denser than their mesh can show: the function is fitted to a
// thinned set of points, and a run says how many; the option that sets
// that count; and the same verdicts on a scan whether it is thinned or not.

#include "harness.h"
#include "mesh_files.h"
#include "surface/mesh_quality.h"

#include "core/settings.h"
#include "points/spacing.h"
#include "points/thin.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <cmath>
#include <random>
#include <regex>

using namespace harness;

namespace {

namespace sampler = surface_sampler;
using mesh_files::read_mesh;


// The count a verbose run's fitting line reports.
std::size_t fitted_count(const Outcome& run)
{
  std::smatch match;
  EXPECT_TRUE(std::regex_search(run.error, match,
                                std::regex("fitting the implicit function \\.\\. to ([0-9]+) points")))
      << run.error;
  return match.empty() ? 0 : std::stoul(match[1]);
}

// The mean distance of a mesh's vertices from the shape, to first order.
double mean_off(const sampler::Shape& shape, const mesh_files::Mesh& mesh)
{
  double sum = 0;
  for (auto v : mesh.vertices())
  {
    const auto& p = mesh.point(v);
    const sampler::Field field = shape.field({p.x(), p.y(), p.z()});
    sum += std::abs(field.value) / sampler::norm(field.gradient);
  }
  return sum / double(mesh.number_of_vertices());
}

// --fit-points: "all" or a whole number of at least 1,000. A value the run
// cannot use is refused before anything is read, naming the option.
struct Fit_points_case
{
  const char* value;
  bool accepted;
};

class Fit_points_values : public ::testing::TestWithParam<Fit_points_case>
{
};

TEST_P(Fit_points_values, AreAcceptedOrRefusedWithALine)
{
  Workdir dir; // no input written: an accepted value fails on the reading
  const Outcome run = dir.run({"--fit-points", GetParam().value});
  if (GetParam().accepted)
  {
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.error, cannot_read);
    return;
  }
  EXPECT_EQ(run.status, 2) << describe(run);
  EXPECT_EQ(run.error, "Error: --fit-points must be all or a whole number of at least 1000 (got " +
                           std::string(GetParam().value) + ")\n");
}

INSTANTIATE_TEST_SUITE_P(Dense, Fit_points_values,
                         ::testing::Values(Fit_points_case{"all", true}, Fit_points_case{"1000", true},
                                           Fit_points_case{"999", false}, Fit_points_case{"0", false},
                                           Fit_points_case{"-5000", false},
                                           Fit_points_case{"5000x", false},
                                           Fit_points_case{"1e4", false},
                                           Fit_points_case{"All", false}));

// A scan thinned on request: about the count asked, said by --verbose, and
// still a closed mesh of the shape, at the angle bound, on a cat whose
// sampling density varies tenfold.
TEST(Dense, ThinnedOnRequestAndCounted)
{
  sampler::Shape shape = sampler::kitten();
  // Every point at the cat's feet is kept, fewer and fewer above, down to
  // one in ten at its ears.
  std::vector<sampler::Oriented_point> points;
  std::size_t index = 0;
  for (const auto& p : sampler::sample(shape, 16000, 3))
    if (index++ % std::size_t(1 + 9 * std::clamp(p.position.z / 1.3, 0.0, 1.0)) == 0)
      points.push_back(p);
  Workdir dir;
  dir.write_input(sampler::to_xyz(points));

  const Outcome whole = dir.run({"--verbose"});
  ASSERT_EQ(whole.status, 0) << describe(whole);
  EXPECT_EQ(fitted_count(whole), points.size());
  EXPECT_EQ(whole.error.find("thinning"), std::string::npos) << whole.error;
  auto whole_mesh = read_mesh(dir.output());

  const Outcome thinned = dir.run({"--verbose", "--fit-points", "4500"});
  ASSERT_EQ(thinned.status, 0) << describe(thinned);
  const std::size_t count = fitted_count(thinned);
  EXPECT_GE(count, 4050u);
  EXPECT_LE(count, 4950u);
  EXPECT_NE(thinned.error.find("thinning the points .. " + std::to_string(count) + " of " +
                               std::to_string(points.size()) + " points kept"),
            std::string::npos)
      << thinned.error;
  auto mesh = read_mesh(dir.output());
  EXPECT_TRUE(CGAL::is_closed(mesh));
  EXPECT_GE(smallest_angle(mesh), 20.0 - 1e-6);
  // The facets are sized by the whole scan's spacing: about as many vertices.
  EXPECT_NEAR(double(mesh.number_of_vertices()), double(whole_mesh.number_of_vertices()),
              0.25 * double(whole_mesh.number_of_vertices()));
  // As close to the cat as the mesh of every point.
  EXPECT_LT(mean_off(shape, mesh), 1.25 * mean_off(shape, whole_mesh));

  // A count at or above the points' fits them all.
  const Outcome asked_more = dir.run({"--verbose", "--fit-points", std::to_string(points.size())});
  ASSERT_EQ(asked_more.status, 0) << describe(asked_more);
  EXPECT_EQ(fitted_count(asked_more), points.size());
}

// The rule's edge through the program: a scan just under 200,000 points is
// fitted whole, one just over thinned to about 100,000 (the thinning's own
// tolerance is 5%). Two spheres of different density, drawn unevenly; a few
// of the points are merged as copies, so the counts stand well clear of the
// edge.
TEST(Dense, FittedWholeUnderTwoHundredThousandPointsThinnedOver)
{
  for (const std::size_t count : {199000u, 201000u})
  {
    SCOPED_TRACE(std::to_string(count) + " points");
    auto points = sampler::uneven_sample(sampler::sphere({0, 0, 0}, 1), count - count / 10, 3, 1);
    const auto second = sampler::uneven_sample(sampler::sphere({4, 0, 0}, 1), count / 10, 5, 2);
    points.insert(points.end(), second.begin(), second.end());
    Workdir dir;
    dir.write_input(sampler::to_xyz(points));
    const Outcome run = dir.run({"--verbose"});
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::size_t fitted = fitted_count(run);
    if (count < 200000)
    {
      EXPECT_EQ(run.error.find("thinning"), std::string::npos) << run.error;
      EXPECT_GT(fitted, 198000u);
    }
    else
    {
      EXPECT_NE(run.error.find("thinning the points .. " + std::to_string(fitted) + " of "), std::string::npos)
          << run.error;
      EXPECT_GE(fitted, 95000u);
      EXPECT_LE(fitted, 105000u);
    }
  }
}

// The verdicts on a scan are those of the whole scan, thinned or not: open
// scans come out open, holes filled closed, scattered points refused, points
// without normals refused, with the same line.
struct Verdict_case
{
  const char* name;
  std::function<std::vector<sampler::Oriented_point>()> points;
  std::vector<std::string> options;
};

void PrintTo(const Verdict_case& c, std::ostream* out) { *out << c.name; }

class Verdicts : public ::testing::TestWithParam<Verdict_case>
{
};

TEST_P(Verdicts, AgreeWhenThinned)
{
  Workdir dir;
  const auto points = GetParam().points();
  dir.write_input(sampler::to_xyz(points));
  std::vector<std::string> all = GetParam().options, thinned = GetParam().options;
  all.insert(all.end(), {"--fit-points", "all"});
  thinned.insert(thinned.end(), {"--fit-points", "1500"});
  const Outcome whole = dir.run(all);
  const bool whole_written = fs::exists(dir.output());
  const std::size_t whole_boundary = whole_written ? boundary_edges(read_mesh(dir.output())) : 0;
  fs::remove(dir.output());
  const Outcome thin = dir.run(thinned);
  EXPECT_EQ(thin.status, whole.status) << describe(whole) << " / " << describe(thin);
  EXPECT_EQ(thin.error, whole.error);
  ASSERT_EQ(fs::exists(dir.output()), whole_written);
  if (whole_written)
    EXPECT_EQ(boundary_edges(read_mesh(dir.output())) > 0, whole_boundary > 0);
}

std::vector<sampler::Oriented_point> sampled(sampler::Shape (*shape)(), std::size_t count)
{
  return sampler::sample(shape(), count, 9);
}

// A sphere with 1% of its points scattered in its box, normals at random.
std::vector<sampler::Oriented_point> scattered_sphere()
{
  auto points = sampler::sample(sampler::sphere({0, 0, 0}, 1), 6000, 9);
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> coordinate(-1.1, 1.1);
  std::normal_distribution<double> direction(0, 1);
  for (int i = 0; i < 60; ++i)
  {
    const sampler::Vec3 normal{direction(random), direction(random), direction(random)};
    points.push_back({{coordinate(random), coordinate(random), coordinate(random)},
                      (1 / sampler::norm(normal)) * normal});
  }
  return points;
}

INSTANTIATE_TEST_SUITE_P(
    Dense, Verdicts,
    ::testing::Values(
        Verdict_case{"Closed", [] { return sampled(sampler::kitten, 6000); }, {}},
        Verdict_case{"Open", [] { return sampled(sampler::terrain, 6000); }, {}},
        Verdict_case{"HoleFilled", [] { return sampler::sample(sampler::holed_sphere(20), 6000, 9); }, {}},
        Verdict_case{"Scattered", scattered_sphere, {}},
        Verdict_case{"ScatteredRemoved", scattered_sphere, {"--remove-outliers"}}),
    [](const ::testing::TestParamInfo<Verdict_case>& info) { return std::string(info.param.name); });

// The default rule: scans of fewer than 200,000 points are fitted whole;
// from there on they are thinned, never below 100,000 points (up to a
// million and more), and the count grows as the root of the points while
// the distance bound sets the mesh, faster past a million points.
TEST(DenseRule, ThinsOnlyScansTheMeshCannotShow)
{
  const Settings defaults;
  EXPECT_EQ(fitted_point_count(25000, defaults), 25000u);
  EXPECT_EQ(fitted_point_count(199999, defaults), 199999u);
  EXPECT_EQ(fitted_point_count(200000, defaults), 100000u);
  EXPECT_EQ(fitted_point_count(1000000, defaults), 100000u);
  const std::size_t at_2m = fitted_point_count(2000000, defaults);
  const std::size_t at_4m = fitted_point_count(4000000, defaults);
  const std::size_t at_8m = fitted_point_count(8000000, defaults);
  EXPECT_GT(at_2m, 100000u);
  EXPECT_LT(at_2m, 250000u);
  EXPECT_NEAR(double(at_8m) / double(at_2m), 2.0 * std::pow(4.0, 0.45), 0.01);

  // A finer distance bound makes a finer mesh, which needs more points.
  Settings fine = defaults;
  fine.distance = defaults.distance / 2;
  EXPECT_NEAR(double(fitted_point_count(4000000, fine)) / double(at_4m), 2.0, 0.01);
  // So does a smaller size bound, where it sets the facets.
  Settings small = defaults;
  small.radius = 2;
  EXPECT_EQ(fitted_point_count(4000000, small), 4000000u);

  Settings all = defaults;
  all.fit_points = Settings::fit_all;
  EXPECT_EQ(fitted_point_count(4000000, all), 4000000u);
  Settings asked = defaults;
  asked.fit_points = 5000;
  EXPECT_EQ(fitted_point_count(4000000, asked), 5000u);
  EXPECT_EQ(fitted_point_count(4000, asked), 4000u);
}

// A cell's mean lies inside a curved surface, by about a sixth of the
// cell's squared size over the radius: thinned points must be moved back out
// onto the surface, or a dense scan's mesh shrinks. Points drawn at random on
// spheres of several sizes and placements, thinned to a twentieth: the mean
// radius of what is kept stays within a thousandth of the thinned spacing of
// the true one (it misses by under a millionth), where the uncorrected mean
// misses by three thousandths and one moved the wrong way by six.
struct Thinned_sphere
{
  double radius;
  double offset; // of the centre, on every axis
};

class ThinnedSphere : public ::testing::TestWithParam<Thinned_sphere>
{
};

TEST_P(ThinnedSphere, StaysOnTheSurface)
{
  const double radius = GetParam().radius, offset = GetParam().offset;
  const sampler::Vec3 centre{offset, offset, offset};
  const auto drawn = sampler::uneven_sample(sampler::sphere(centre, radius), 200000, 3, 1);
  PointList points;
  for (const auto& p : drawn)
    points.emplace_back(Point(p.position.x, p.position.y, p.position.z),
                        Vector(p.normal.x, p.normal.y, p.normal.z));
  // The spacing of 200,000 points on the sphere, near enough for a first guess.
  const double spacing = radius * std::sqrt(4 * M_PI / 200000);
  const PointList thinned = thin_points(points, 10000, spacing);
  ASSERT_GT(thinned.size(), 9000u);
  ASSERT_LT(thinned.size(), 11000u);
  double sum = 0, kept_spacing = radius * std::sqrt(4 * M_PI / double(thinned.size()));
  for (const Point_with_normal& p : thinned)
    sum += std::sqrt(CGAL::squared_distance(p.position(), Point(offset, offset, offset)));
  const double bias = sum / double(thinned.size()) - radius;
  EXPECT_LT(std::fabs(bias), 0.001 * kept_spacing) << "mean radius off by " << bias / kept_spacing
                                                  << " of the thinned spacing";
}

INSTANTIATE_TEST_SUITE_P(Thinning, ThinnedSphere,
                         ::testing::Values(Thinned_sphere{1, 0}, Thinned_sphere{0.01, 0},
                                           Thinned_sphere{50, 1000}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

} // namespace

namespace {

// A street as a mobile scanner sees it, in miniature: a 100 x 100 ground of
// 40,000 random points, and along the scanner's path, a strip a metre wide,
// `dense` more. Thinned to 20,000, the points grow sparser by the root of
// the share kept where the ground was sampled evenly; with the strip, far
// sparser than the scan's average spacing, which the strip sets.
PointList street(std::size_t dense)
{
  std::mt19937_64 random(21);
  std::uniform_real_distribution<double> across(0, 100), strip(49.5, 50.5);
  PointList points;
  for (std::size_t i = 0; i < 40000; ++i)
    points.emplace_back(Point(across(random), across(random), 0), Vector(0, 0, 1));
  for (std::size_t i = 0; i < dense; ++i)
    points.emplace_back(Point(across(random), strip(random), 0), Vector(0, 0, 1));
  return points;
}

} // namespace

TEST(UnevenThinning, MeshedAtTheSpacingOfThePointsFitted)
{
  struct Case
  {
    const char* name;
    std::size_t dense;
    double given_spacing;
    bool meshed_at_theirs;
  };
  // The strip of 30,000 thins 1.35 times sparser than even, just inside the
  // limit; of 50,000, 1.5 times, just past it.
  for (const Case& c : {Case{"even ground", 0, 0, false}, Case{"a strip of 30,000", 30000, 0, false},
                        Case{"a strip of 50,000", 50000, 0, true},
                        Case{"a strip of 160,000", 160000, 0, true},
                        Case{"the spacing given", 160000, 0.5, false}})
  {
    const PointList points = street(c.dense);
    const FT spacing = average_spacing(neighbour_distances(points));
    const PointList thinned = thin_points(points, 20000, spacing);
    Settings settings;
    settings.spacing = c.given_spacing;
    const std::optional<FT> theirs = spacing_of_uneven_thinning(thinned, points.size(), spacing, settings);
    ASSERT_EQ(theirs.has_value(), c.meshed_at_theirs) << c.name;
    const FT fitted = average_spacing(neighbour_distances(thinned));
    const double unevenness = fitted / (spacing * std::sqrt(double(points.size()) / thinned.size()));
    if (theirs)
    {
      EXPECT_EQ(*theirs, fitted) << c.name;
      EXPECT_GT(unevenness, uneven_thinning) << c.name;
    }
    else if (c.given_spacing == 0)
      EXPECT_LT(unevenness, uneven_thinning) << c.name;
  }
}
