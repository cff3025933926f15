// The input checks on their own, over point sets built in memory: each limit
// with a row just inside it and one just outside, and the spacing the mesh is
// sized by, which must be the library's to the last bit.

#include "points/checks.h"
#include "points/duplicates.h"
#include "points/outliers.h"
#include "points/spacing.h"
#include "surface/fit.h"
#include "surface/fitted_value.h"
#include "surface/mesh.h"
#include "surface/zero_set.h"
#include "surface/open_surface.h"
#include "points/outliers.h"
#include "io/read.h"
#include "surface_sampler.h"

#include <CGAL/compute_average_spacing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <optional>

namespace {

// A 2,000-point unit sphere with unit outward normals.
PointList sphere(double scale = 1, double offset = 0)
{
  PointList points;
  for (const auto& p : surface_sampler::sample(surface_sampler::sphere({0, 0, 0}, 1), 2000, 7))
    points.emplace_back(Point(p.position.x * scale + offset, p.position.y * scale + offset,
                              p.position.z * scale + offset),
                        Vector(p.normal.x, p.normal.y, p.normal.z));
  return points;
}

// Every normal scaled so that its largest component is exactly `size`.
PointList with_normal_sizes(PointList points, double size)
{
  for (auto& p : points)
  {
    const Vector n = p.normal();
    const double largest = std::max({std::fabs(n.x()), std::fabs(n.y()), std::fabs(n.z())});
    p.normal() = n * (size / largest);
  }
  return points;
}

// The sphere's spacing as the library measures it.
double sphere_spacing()
{
  static const double spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(
      sphere(), 6, CGAL::parameters::point_map(Position_of_scan_point()));
  return spacing;
}

// The rule the checks apply, by brute force: a point's mean squared
// distance to its 6 nearest neighbours (itself first, at 0), against the
// median of the same over the 16 points nearest it.
double squared_isolation(const PointList& points, const Point& place)
{
  std::vector<double> squared;
  for (const auto& p : points)
    squared.push_back(CGAL::squared_distance(place, p.position()));
  std::sort(squared.begin(), squared.end());
  if (squared.front() > 0)
    squared.insert(squared.begin(), 0.0);
  return std::accumulate(squared.begin(), squared.begin() + 7, 0.0) / 7;
}

double isolation_ratio(const PointList& points, const Point& place)
{
  std::vector<std::pair<double, std::size_t>> nearest;
  for (std::size_t i = 0; i < points.size(); ++i)
    nearest.emplace_back(CGAL::squared_distance(place, points[i].position()), i);
  std::sort(nearest.begin(), nearest.end());
  std::vector<double> around;
  for (std::size_t n = 0; n < 16; ++n)
    around.push_back(squared_isolation(points, points[nearest[n].second].position()));
  std::nth_element(around.begin(), around.begin() + 8, around.end());
  return std::sqrt(squared_isolation(points, place) / around[8]);
}

// One point off the unit sphere, outward along x, placed by bisection so
// that its isolation is `ratio` times that of the points around it.
PointList with_point_off_the_sphere(double ratio)
{
  PointList points = sphere();
  double near = 0, far = 100 * sphere_spacing();
  for (int step = 0; step < 50; ++step)
  {
    const double middle = 0.5 * (near + far);
    (isolation_ratio(points, Point(1 + middle, 0, 0)) < ratio ? near : far) = middle;
  }
  points.emplace_back(Point(1 + near, 0, 0), Vector(1, 0, 0));
  return points;
}

// A flat patch of jittered points (spacing 1) with a hole of radius 6 in
// its middle, and one point over the hole's centre, at `reach` times the
// typical spacing of the points around it from their plane: its neighbours
// lie over five times farther from it than theirs do from theirs, and it is
// off the surface only where it lies off their plane.
PointList with_point_over_a_gap(double reach)
{
  PointList points;
  std::mt19937_64 random(9);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3), noise(-0.01, 0.01);
  for (int i = -20; i <= 20; ++i)
    for (int j = -20; j <= 20; ++j)
    {
      const Point p(i + jitter(random), j + jitter(random), noise(random));
      if (CGAL::squared_distance(p, Point(0, 0, 0)) > 36)
        points.emplace_back(p, Vector(0, 0, 1));
    }
  std::vector<std::pair<double, std::size_t>> nearest;
  for (std::size_t i = 0; i < points.size(); ++i)
    nearest.emplace_back(CGAL::squared_distance(Point(0, 0, 0), points[i].position()), i);
  std::sort(nearest.begin(), nearest.end());
  std::vector<double> around;
  for (std::size_t n = 0; n < 16; ++n)
    around.push_back(squared_isolation(points, points[nearest[n].second].position()));
  std::nth_element(around.begin(), around.begin() + 8, around.end());
  points.emplace_back(Point(0, 0, reach * std::sqrt(around[8])), Vector(0, 0, 1));
  return points;
}

struct Check_case
{
  const char* name;
  std::function<PointList()> points;
  std::optional<std::string> refusal; // the start of the error, or none
};

void PrintTo(const Check_case& c, std::ostream* out) { *out << c.name; }

class Limits : public ::testing::TestWithParam<Check_case>
{
};

TEST_P(Limits, JustInsidePassesJustOutsideIsRefused)
{
  const PointList points = GetParam().points();
  if (!GetParam().refusal)
  {
    EXPECT_NO_THROW(check_points(points, "scan.xyz"));
    return;
  }
  try
  {
    check_points(points, "scan.xyz");
    ADD_FAILURE() << "accepted";
  }
  catch (const Run_error& error)
  {
    // As the run prints it.
    EXPECT_EQ(("Error: " + std::string(error.what())).rfind(*GetParam().refusal, 0), 0u) << error.what();
  }
}

const std::string too_big_or_small = "Error: the points of scan.xyz span ";
const std::string too_far = "Error: the points of scan.xyz are too small for their distance";
const std::string too_short = "Error: the normals of scan.xyz are too short";
const std::string too_long = "Error: a normal in scan.xyz is over a million times longer";
const std::string stray = "Error: stray points in scan.xyz (1 far from the rest); run with --remove-outliers";
const std::string off_surface =
    "Error: 1 point of scan.xyz lies off its surface, with no neighbours near them; run with "
    "--remove-outliers";

// The sphere spans 2 (to within a few thousandths) and sits at the origin.
// The limits: a size between 1e-10 and 1e30, at least 1e-8 of the distance
// from the origin; normals longer than 1e-50 and at most a million times the
// typical one; no point further from its neighbours than 4 times the points
// around it are from theirs, unless it lies within 2 of their spacings of
// the surface through them, and those further than 30 times called strays.
INSTANTIATE_TEST_SUITE_P(
    Checks, Limits,
    ::testing::Values(
        Check_case{"LargestSizeInside", [] { return sphere(0.45e30); }, {}},
        Check_case{"LargestSizeOutside", [] { return sphere(0.55e30); },
                   too_big_or_small},
        Check_case{"SmallestSizeInside", [] { return sphere(0.55e-10); }, {}},
        Check_case{"SmallestSizeOutside", [] { return sphere(0.45e-10); },
                   too_big_or_small},
        // Size 2 at a distance of offset + 1 from the origin.
        Check_case{"DistanceInside",
                   [] { return sphere(1, 0.9 * 2e8); }, {}},
        Check_case{"DistanceOutside",
                   [] { return sphere(1, 1.1 * 2e8); }, too_far},
        Check_case{"ShortestNormalInside",
                   [] { return with_normal_sizes(sphere(), 1.1e-50); }, {}},
        Check_case{"ShortestNormalOutside",
                   [] { return with_normal_sizes(sphere(), 0.9e-50); },
                   too_short},
        Check_case{"LongestNormalInside",
                   [] {
                     PointList points = with_normal_sizes(sphere(), 1);
                     points[5].normal() = Vector(0, 0.9e6, 0);
                     return points;
                   },
                   {}},
        Check_case{"LongestNormalOutside",
                   [] {
                     PointList points = with_normal_sizes(sphere(), 1);
                     points[5].normal() = Vector(0, 1.1e6, 0);
                     return points;
                   },
                   too_long},
        Check_case{"OffSurfaceInside", [] { return with_point_off_the_sphere(0.9 * 4); }, {}},
        Check_case{"OffSurfaceOutside", [] { return with_point_off_the_sphere(1.1 * 4); },
                   off_surface},
        // Within 2 of the spacing around it from its neighbours' plane.
        Check_case{"OverAGapInside", [] { return with_point_over_a_gap(0.9 * 2); }, {}},
        Check_case{"OverAGapOutside", [] { return with_point_over_a_gap(1.1 * 2); }, off_surface},
        Check_case{"StrayPointInside", [] { return with_point_off_the_sphere(0.9 * 30); },
                   off_surface},
        Check_case{"StrayPointOutside", [] { return with_point_off_the_sphere(1.1 * 30); }, stray}),
    [](const ::testing::TestParamInfo<Check_case>& info) { return std::string(info.param.name); });

// The mesh is sized by the average spacing, so it must be exactly the
// library's, or meshes would change: on an even sphere, on duplicates and
// clusters, and on fewer points than neighbours.
TEST(AverageSpacing, EqualsTheLibrarysToTheLastBit)
{
  PointList clustered = sphere();
  for (std::size_t i = 0; i < 200; ++i)
    clustered.push_back(clustered[i]);
  for (int i = 0; i < 50; ++i)
    clustered.emplace_back(Point(3 + i * 1e-3, 0, 0), Vector(1, 0, 0));
  const PointList whole = sphere();
  const PointList few(whole.begin(), whole.begin() + 5);
  for (const PointList& points : {whole, sphere(1e-6, 1e3), clustered, few})
    EXPECT_EQ(average_spacing(neighbour_distances(points)),
              CGAL::compute_average_spacing<CGAL::Sequential_tag>(
                  points, 6, CGAL::parameters::point_map(Position_of_scan_point())));
}

// 20,000 places as the mesher asks of them: a walk of small steps, up to
// `step` along each axis, from `start`, that jumps to a place anywhere in
// the cube [`lowest`, `highest`]³ every `jump_every` steps.
std::vector<Point> walk_and_jumps(Point start, double step, int jump_every, double lowest,
                                  double highest, unsigned seed)
{
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> small(-step, step), anywhere(lowest, highest);
  std::vector<Point> places;
  Point walker = start;
  for (int i = 0; i < 20000; ++i)
  {
    walker = i % jump_every == 0 ? Point(anywhere(random), anywhere(random), anywhere(random))
                                 : walker + Vector(small(random), small(random), small(random));
    places.push_back(walker);
  }
  return places;
}

// Open scans are cut by the distance to the points, which the proximity
// answers from the places it searched last where they decide it: its
// answers must be the distance's own, along a walk of small steps, as the
// mesher asks, and across jumps, for reaches either side of the distances met.
TEST(PointProximity, CloserThanAgreesWithTheDistance)
{
  const PointList points = sphere();
  const Neighbour_index index(points);
  const Point_proximity proximity(points, index);
  std::mt19937 random(11);
  std::uniform_real_distribution<double> reach(0, 0.6);
  const std::vector<Point> walk = walk_and_jumps(Point(0, 0, 1.2), 0.02, 50, -1.5, 1.5, 11);
  int inside = 0, outside = 0;
  for (std::size_t i = 0; i < walk.size(); ++i)
  {
    const double r = reach(random);
    const bool closer = CGAL::approximate_sqrt(index.nearest(walk[i]).squared_distance) < r;
    ASSERT_EQ(proximity.closer_than(walk[i], r), closer) << "at step " << i;
    (closer ? inside : outside) += 1;
  }
  EXPECT_GT(inside, 2000);
  EXPECT_GT(outside, 2000);
}

// A point set the checks pass gives its spacing back.
TEST(AverageSpacing, ReturnedByTheChecks)
{
  EXPECT_EQ(check_points(sphere(), "scan.xyz"), sphere_spacing());
}

PointList point_list(const std::vector<surface_sampler::Oriented_point>& samples)
{
  PointList points;
  for (const auto& p : samples)
    points.emplace_back(Point(p.position.x, p.position.y, p.position.z),
                        Vector(p.normal.x, p.normal.y, p.normal.z));
  return points;
}

// Clean scans whose density varies as a scanner's does: random projections
// onto the surface (clumps and gaps), and a density falling from bottom to
// top by 2 to 100 times. Every point lies on the surface: none is refused.
struct Uneven_case
{
  const char* shape;
  double density_ratio;
};

void PrintTo(const Uneven_case& c, std::ostream* out) { *out << c.shape << " " << c.density_ratio; }

class UnevenScans : public ::testing::TestWithParam<Uneven_case>
{
};

TEST_P(UnevenScans, PassTheChecks)
{
  const PointList points = point_list(surface_sampler::uneven_sample(
      surface_sampler::shape_named(GetParam().shape), 10000, 3, GetParam().density_ratio));
  EXPECT_EQ(isolated_points(points).off_surface.size(), 0u);
  EXPECT_NO_THROW(check_positions(points, "scan.xyz"));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, UnevenScans,
    ::testing::Values(Uneven_case{"sphere", 1}, Uneven_case{"sphere", 2}, Uneven_case{"sphere", 16},
                      Uneven_case{"sphere", 100}, Uneven_case{"torus", 1}, Uneven_case{"torus", 10},
                      Uneven_case{"torus", 100}, Uneven_case{"kitten", 1},
                      Uneven_case{"kitten", 10}, Uneven_case{"kitten", 100}),
    [](const ::testing::TestParamInfo<Uneven_case>& info) {
      return std::string(info.param.shape) + std::to_string(int(info.param.density_ratio));
    });

// Points strewn through a 20,000-point sphere's box, from half a percent to
// five: most are found, those lying thick far from the surface too (those
// left lie within a few spacings of it), and no point of the sphere is.
TEST(ScatteredPoints, FoundAndTheSurfaceKept)
{
  for (double share : {0.005, 0.01, 0.05})
  {
    PointList points = point_list(
        surface_sampler::uneven_sample(surface_sampler::sphere({0, 0, 0}, 1), 20000, 5, 1));
    const std::size_t surface_count = points.size();
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> coordinate(-1.2, 1.2), direction(-1, 1);
    for (std::size_t i = 0; i < share * surface_count; ++i)
      points.emplace_back(Point(coordinate(random), coordinate(random), coordinate(random)),
                          Vector(direction(random), direction(random), 1));
    const Isolated_points isolated = isolated_points(points);
    EXPECT_GE(isolated.off_surface.size(), 0.7 * share * surface_count) << share;
    EXPECT_TRUE(std::all_of(isolated.off_surface.begin(), isolated.off_surface.end(),
                            [&](std::size_t i) { return i >= surface_count; }))
        << share;
  }
}

// Copies of one point go, the first of them keeps its place, and takes the
// mean of the copies' normals; nothing else moves.
TEST(Duplicates, MergedIntoTheFirst)
{
  PointList points = sphere();
  const PointList original = points;
  points.push_back(original[3]);
  points.back().normal() = Vector(0, 0, 0);
  points.push_back(original[3]);
  points.back().normal() = original[3].normal() * 3;
  points.push_back(original[7]);
  EXPECT_EQ(merge_duplicates(points), 3u);
  ASSERT_EQ(points.size(), original.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_EQ(points[i].position(), original[i].position()) << i;
  EXPECT_EQ(points[3].normal(), original[3].normal() * 2);
  EXPECT_EQ(points[7].normal(), original[7].normal());
}

// A mesh that reaches too few points is meshed again at the spacing of
// the points fitted where they are more than twice as sparse as the scan
// (a thinned mobile scan's street meshes in their spacing), and not where
// the user gave a spacing or the fit was near the scan's own; the note
// says so, its figures to two digits.
TEST(Advice, MeshedAgainAtTheSpacingOfThePointsFitted)
{
  struct Case
  {
    double given, scan, fitted;
    std::string note; // empty where it is not meshed again
  };
  for (const Case& c :
       {Case{0, 0.1, 0.19, ""},
        Case{0, 0.1, 0.21, "at the whole scan's spacing (0.1); meshed again at 0.21, "},
        Case{0, 0.101, 0.52518, "at the whole scan's spacing (0.1); meshed again at 0.53, "},
        Case{0, 1.04e-6, 1.234e-5, "at the whole scan's spacing (1e-06); meshed again at 1.2e-05, "},
        Case{0.05, 0.1, 0.5, ""}})
  {
    Settings settings;
    settings.input = "scan.ply";
    settings.spacing = c.given;
    const std::optional<FT> again = spacing_to_mesh_again(settings, c.scan, c.fitted);
    ASSERT_EQ(again.has_value(), !c.note.empty()) << c.scan << " " << c.fitted;
    if (!again)
      continue;
    EXPECT_EQ(*again, c.fitted);
    EXPECT_EQ(meshed_again_note(settings, 0.467, c.scan, *again),
              "note: the mesh of scan.ply reached only 46% of its points " + c.note +
                  "the spacing of the points the function was fitted to (--spacing sets one)");
  }
}

// A floor of 100 x 100 points a metre apart, and 40 x 40 points of a
// scanner's mount, 25 mm apart, 10 m above it: near a terrestrial scanner
// the returns stand that close, and are no copies. The spacing around a
// point is measured from the points in a block of cells, which sets it
// within about a quarter; a copy within 0.7 of a hundredth of it is
// merged, one 1.4 of a hundredth off is kept.
PointList floor_and_mount()
{
  PointList points;
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100; ++j)
      points.emplace_back(Point(i, j, 0), Vector(0, 0, 1));
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j)
      points.emplace_back(Point(50 + i / 40.0, 50 + j / 40.0, 10), Vector(0, 0, 1));
  return points;
}

TEST(Duplicates, WithinAHundredthOfTheLocalSpacing)
{
  const std::size_t on_floor = 4321, on_mount = 10000 + 820;
  struct Copy_case
  {
    const char* name;
    std::size_t of;
    double off; // upwards, in metres
    std::size_t merged;
  };
  for (const Copy_case& copy : {Copy_case{"none", 0, 0, 0},
                                Copy_case{"exact, on the floor", on_floor, 0, 1},
                                Copy_case{"exact, on the mount", on_mount, 0, 1},
                                Copy_case{"within the floor's limit", on_floor, 0.7 * 0.01, 1},
                                Copy_case{"past the floor's limit", on_floor, 1.4 * 0.01, 0}})
  {
    PointList points = floor_and_mount();
    const PointList original = points;
    if (copy.of > 0)
    {
      const Point& p = points[copy.of].position();
      points.emplace_back(Point(p.x(), p.y(), p.z() + copy.off), Vector(0, 0, 1));
    }
    EXPECT_EQ(merge_duplicates(points), copy.merged) << copy.name;
    // The mount's points, 25 mm apart, all stay, and none moves.
    ASSERT_EQ(points.size(), original.size() + (copy.of > 0 ? 1 - copy.merged : 0)) << copy.name;
    for (std::size_t i = 0; i < original.size(); ++i)
      ASSERT_EQ(points[i].position(), original[i].position()) << copy.name << ": " << i;
  }
}

// A tight group of `count` points, a small sphere well off the big one.
PointList with_group_apart(PointList points, std::size_t count)
{
  for (const auto& p : surface_sampler::sample(surface_sampler::sphere({1.6, 0, 0}, 0.02), count, 2))
    points.emplace_back(Point(p.position.x, p.position.y, p.position.z),
                        Vector(p.normal.x, p.normal.y, p.normal.z));
  return points;
}

// Small groups apart from the rest are found, up to 1% of the points and
// at most 100 of them; larger ones, and two objects of one size, are kept.
TEST(GroupsApart, SmallOnesFoundLargerOnesKept)
{
  const PointList small_sphere = sphere(); // 2,000 points: 1% is 20
  EXPECT_EQ(isolated_points(with_group_apart(small_sphere, 20)).detached.size(), 20u);
  EXPECT_EQ(isolated_points(with_group_apart(small_sphere, 21)).detached.size(), 0u);
  const PointList large_sphere =
      point_list(surface_sampler::uneven_sample(surface_sampler::sphere({0, 0, 0}, 1), 20000, 5, 1));
  const Isolated_points hundred = isolated_points(with_group_apart(large_sphere, 100));
  EXPECT_EQ(hundred.detached.size(), 100u);
  EXPECT_TRUE(std::all_of(hundred.detached.begin(), hundred.detached.end(),
                          [](std::size_t i) { return i >= 20000; }));
  EXPECT_EQ(isolated_points(with_group_apart(large_sphere, 101)).detached.size(), 0u);

  PointList two_objects = large_sphere;
  for (const auto& p : large_sphere)
    two_objects.emplace_back(p.position() + Vector(10, 0, 0), p.normal());
  const Isolated_points both = isolated_points(two_objects);
  EXPECT_EQ(both.detached.size(), 0u);
  EXPECT_EQ(both.off_surface.size(), 0u);
}

// Removing outliers looks again only near the points each round removed,
// then over every point: it must leave what rounds over every point leave.
// Scatter thick enough to vouch for itself, and a group apart that a few
// strays lie near, take several rounds to clear.
TEST(RemovingOutliers, LeavesWhatWholeRoundsLeave)
{
  PointList points = with_group_apart(
      point_list(surface_sampler::uneven_sample(surface_sampler::sphere({0, 0, 0}, 1), 20000, 5, 10)),
      60);
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> coordinate(-1.2, 1.2), direction(-1, 1), near_group(-0.06, 0.06);
  for (int i = 0; i < 1000; ++i)
    points.emplace_back(Point(coordinate(random), coordinate(random), coordinate(random)),
                        Vector(direction(random), direction(random), 1));
  for (int i = 0; i < 5; ++i)
    points.emplace_back(Point(1.6 + near_group(random), near_group(random), near_group(random)),
                        Vector(0, 0, 1));

  PointList whole_rounds = points;
  int rounds = 0;
  for (;; ++rounds)
  {
    const Isolated_points isolated = isolated_points(whole_rounds);
    std::vector<bool> removed(whole_rounds.size(), false);
    for (std::size_t i : isolated.off_surface)
      removed[i] = true;
    for (std::size_t i : isolated.detached)
      removed[i] = true;
    PointList kept;
    for (std::size_t i = 0; i < whole_rounds.size(); ++i)
      if (!removed[i])
        kept.push_back(whole_rounds[i]);
    if (kept.size() == whole_rounds.size())
      break;
    whole_rounds = kept;
  }
  ASSERT_GE(rounds, 2);

  const std::size_t removed = remove_outliers(points);
  EXPECT_EQ(removed, 21065 - whole_rounds.size());
  ASSERT_EQ(points.size(), whole_rounds.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    ASSERT_EQ(points[i].position(), whole_rounds[i].position()) << i;
}

// The mesher reads the fitted function through its own walks, one per
// thread, which must give the library's value wherever it is asked: along
// the short steps of a bisection, across jumps from cube to cube, at the
// triangulation's own vertices and the middles of its edges, where a place
// lies on several cells and each gives it to its own rounding (well within a
// millionth of a millionth of the value). Outside the triangulation's hull the library
// gives the value at one of the hull's vertices that the place sees, which
// one depending on where its walk came from.
TEST(FittedValue, IsTheLibrarysFunction)
{
  Progress quiet(Feedback::quiet);
  // Away from the origin, where the library's infinite vertex stands.
  const Fitted_function fitted = fit_function(sphere(1, 3), 2000, "sphere", quiet);
  const Poisson_reconstruction_function& function = *fitted.function;
  const Fitted_value value(function);
  std::vector<Point> places = walk_and_jumps(Point(3, 3, 3.9), 0.01, 40, -1, 7, 5);
  const auto& tr = function.tr();
  for (auto edge = tr.finite_edges_begin(); edge != tr.finite_edges_end(); ++edge)
  {
    const Point& a = edge->first->vertex(edge->second)->point();
    places.push_back(a);
    places.push_back(CGAL::midpoint(a, edge->first->vertex(edge->third)->point()));
  }
  std::set<double> on_hull;
  for (auto cell = tr.all_cells_begin(); cell != tr.all_cells_end(); ++cell)
    if (tr.is_infinite(cell))
      for (int i = 0; i < 4; ++i)
        if (!tr.is_infinite(cell->vertex(i)))
          on_hull.insert(cell->vertex(i)->f());
  int outside_hull = 0;
  for (std::size_t i = 0; i < places.size(); ++i)
    if (tr.is_infinite(tr.locate(places[i])))
    {
      ASSERT_EQ(on_hull.count(value(places[i])), 1u) << "at place " << i;
      ++outside_hull;
    }
    else
    {
      const double expected = function(places[i]);
      ASSERT_NEAR(value(places[i]), expected, 1e-12 * (1 + std::abs(expected))) << "at place " << i;
    }
  EXPECT_GT(outside_hull, 100);
  EXPECT_GT(places.size() - outside_hull, 10000u);

  // Asked from several threads at once, as the open mesher's levels are,
  // each thread walking its own way through the places, the value is the
  // same as asked from one.
  std::vector<double> alone(places.size()), together(places.size());
  const Fitted_value one(function);
  for (std::size_t i = 0; i < places.size(); ++i)
    alone[i] = one(places[i]);
  const Fitted_value shared(function);
  std::vector<std::thread> threads;
  constexpr std::size_t thread_count = 4;
  for (std::size_t t = 0; t < thread_count; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < places.size(); i += thread_count)
        together[i] = shared(places[i]);
    });
  for (std::thread& thread : threads)
    thread.join();
  for (std::size_t i = 0; i < places.size(); ++i)
    if (!tr.is_infinite(tr.locate(places[i])))
      ASSERT_NEAR(together[i], alone[i], 1e-12 * (1 + std::abs(alone[i]))) << "at place " << i;
}

// Text exports carry colours as often as normals, often with no header to
// say which columns are which: a triple of whole numbers from 0 to 255,
// some above 1, is read as a colour, never as a normal; where more than one
// reading fits the values, the columns need their names.
struct Text_columns
{
  const char* name;
  std::string lines;
  std::optional<Vector> first_normal; // none: the file is refused
  std::string refusal = "";
  std::optional<Colour> first_colour = std::nullopt; // none: the file has no colours
};

void PrintTo(const Text_columns& c, std::ostream* out) { *out << c.name; }

class TextColumns : public ::testing::TestWithParam<Text_columns>
{
};

TEST_P(TextColumns, ColoursAreNeverNormals)
{
  const auto path = std::filesystem::temp_directory_path() /
                    ("surfrecon-columns-" + std::to_string(::getpid()) + "-" + GetParam().name + ".xyz");
  std::ofstream(path) << GetParam().lines;
  std::optional<PointList> points;
  bool coloured = false;
  std::string refusal;
  try
  {
    const Scan scan = read_points(path.string());
    points = scan.points;
    coloured = scan.coloured;
  }
  catch (const Run_error& error)
  {
    refusal = "Error: " + std::string(error.what());
  }
  std::filesystem::remove(path);
  if (!GetParam().first_normal)
  {
    EXPECT_FALSE(points);
    EXPECT_NE(refusal.find(GetParam().refusal), std::string::npos) << refusal;
    return;
  }
  ASSERT_TRUE(points) << refusal;
  ASSERT_EQ(points->size(), 3u);
  EXPECT_EQ(points->front().normal(), *GetParam().first_normal);
  EXPECT_EQ((*points)[2].position(), Point(7, 8, 9));
  EXPECT_EQ(coloured, bool(GetParam().first_colour));
  if (GetParam().first_colour)
    EXPECT_EQ(points->front().colour, *GetParam().first_colour);
}

INSTANTIATE_TEST_SUITE_P(
    Text, TextColumns,
    ::testing::Values(
        Text_columns{"PositionsAndColours", "1 2 3 255 0 12\n4 5 6 1 1 1\n7 8 9 0 0 0\n", Vector(0, 0, 0), "",
                     Colour{255, 0, 12}},
        Text_columns{"NormalsThenColours", "1 2 3 0 0.6 -0.8 200 10 0\n4 5 6 1 0 0 3 3 3\n7 8 9 0 1 0 0 0 0\n",
                     Vector(0, 0.6, -0.8), "", Colour{200, 10, 0}},
        Text_columns{"ColoursThenNormals", "1 2 3 200 10 0 0 0.6 -0.8\n4 5 6 3 3 3 1 0 0\n7 8 9 0 0 0 0 1 0\n",
                     Vector(0, 0.6, -0.8), "", Colour{200, 10, 0}},
        Text_columns{"IntensityAndColours", "//X Y Z Intensity R G B\n1 2 3 -120 9 8 7\n4 5 6 7 0 0 0\n7 8 9 1800 2 2 2\n",
                     Vector(0, 0, 0), "", Colour{9, 8, 7}},
        Text_columns{"IntensityAndColoursUnnamed", "1 2 3 -120 9 8 7\n4 5 6 7 0 0 0\n7 8 9 1800 2 2 2\n", std::nullopt,
                     "line 1 holds 7 values, and no header line names its columns"},
        Text_columns{"WholeNormals", "1 2 3 0 0 1\n4 5 6 1 0 0\n7 8 9 0 1 0\n", Vector(0, 0, 1)},
        Text_columns{"WholeNormalsAndColours", "1 2 3 0 0 1 9 9 9\n4 5 6 1 0 0 0 0 0\n7 8 9 0 1 0 1 2 3\n",
                     Vector(0, 0, 1), "", Colour{9, 9, 9}},
        Text_columns{"NormalsAndABrightValue", "1 2 3 0.3 200 1\n4 5 6 -1 0 0\n7 8 9 0 1 0\n", Vector(0.3, 200, 1)},
        Text_columns{"SomeLinesWithoutColour", "1 2 3\n4 5 6 20 30 40\n7 8 9\n", Vector(0, 0, 0), "",
                     Colour{0, 0, 0}},
        Text_columns{"TwoColours", "1 2 3 9 9 9 8 8 8\n4 5 6 0 0 0 1 1 1\n7 8 9 255 255 255 7 7 7\n", std::nullopt,
                     "columns 4 to 9 hold whole numbers from 0 to 255 on every line"}),
    [](const ::testing::TestParamInfo<Text_columns>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Two spheres apart, the second a quarter of the first's size: rays from
// the first's centre, the mesher's own first points, meet the first alone.
struct Two_spheres
{
  FT operator()(const Point& p) const
  {
    return std::min(CGAL::approximate_sqrt(CGAL::squared_distance(p, Point(0, 0, 0))) - 1,
                    CGAL::approximate_sqrt(CGAL::squared_distance(p, Point(3, 3, 3))) - 0.25);
  }
};

} // namespace

// A part the first mesh missed is meshed by the rounds after it, on the open
// path too, whose rounds are tried near the missed points first.
TEST(MissedParts, MeshedByTheRounds)
{
  PointList points = sphere();
  for (const Scan_point& p : sphere(0.25, 3))
    points.push_back(p);
  const FT spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(
      points, 6, CGAL::parameters::point_map(Position_of_scan_point()));
  Settings settings;
  settings.input = "two spheres";
  Progress quiet(Feedback::quiet);
  for (const bool tried_first : {false, true})
  {
    const Mesher_bounds bounds{Sphere(Point(0, 0, 0), 64), bisection_share * settings.distance * spacing,
                               vertex_limit(points.size(), tried_first, settings.input),
                               /*inside_either_way=*/false, tried_first};
    const Zero_set_mesh meshed = mesh_zero_set(Two_spheres(), bounds, Facet_criteria(settings, spacing, std::nullopt),
                                               {}, points, spacing, settings, quiet);
    const std::size_t away = points_away_from(triangles_of(meshed.mesh), points, part_away * spacing).size();
    EXPECT_LT(away, std::size_t(part_share * double(points.size()))) << "tried first: " << tried_first;
  }
}

namespace {

// A shallow open cap, z = 0.3 (x² + y²) over the unit disc, drawn at random
// twice as densely on one side (x < 0) as on the other, normals up.
PointList uneven_cap()
{
  PointList points;
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> along(-1, 1);
  while (points.size() < 3000)
  {
    const double x = along(random), y = along(random);
    if (x * x + y * y > 1 || (x > 0 && along(random) < 0))
      continue;
    const Vector normal(-0.6 * x, -0.6 * y, 1);
    points.emplace_back(Point(x, y, 0.3 * (x * x + y * y)), normal / std::sqrt(normal.squared_length()));
  }
  return points;
}

} // namespace

// The open path's trim keeps the facets whose every corner lies within the
// open domain's `kept` spacings of the points: at the default and nearer.
TEST(OpenDomain, TrimKeepsTheCornersWithinKept)
{
  const PointList points = uneven_cap();
  const FT spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(
      points, 6, CGAL::parameters::point_map(Position_of_scan_point()));
  Progress quiet(Feedback::quiet);
  const Fitted_function fitted = fit_function(points, points.size(), "cap", quiet);
  const Neighbour_index index(points);
  Settings settings;
  settings.input = "cap";
  for (const double kept : {default_mesh_options.open.kept, 1.5})
  {
    Mesh_options options;
    options.open.kept = kept;
    const Polyhedron mesh = mesh_surface(fitted, points, spacing, settings, quiet, options);
    ASSERT_GT(mesh.size_of_facets(), 0u) << "kept " << kept;
    FT farthest = 0;
    for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v)
      farthest = std::max(farthest, CGAL::approximate_sqrt(index.nearest(v->point()).squared_distance));
    EXPECT_LE(farthest, kept * spacing) << "kept " << kept;
    // The trim bites: the shell reaches past the points, so that some corner
    // lies beyond half the distance kept.
    EXPECT_GT(farthest, 0.5 * kept * spacing) << "kept " << kept;
  }
}
