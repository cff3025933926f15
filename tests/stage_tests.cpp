// The input checks on their own, over point sets built in memory: each limit
// with a row just inside it and one just outside, and the spacing the mesh is
// sized by, which must be the library's to the last bit.

#include "checks.h"
#include "surface_sampler.h"

#include <CGAL/compute_average_spacing.h>

#include <gtest/gtest.h>

#include <functional>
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
  static const double spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(sphere(), 6);
  return spacing;
}

// One point off the unit sphere, `spacings` spacings from it. Its six
// nearest neighbours are about `gap` away, the point itself at 0, so its root
// mean square distance is gap * sqrt(6/7).
PointList with_point_off_the_sphere(double spacings)
{
  PointList points = sphere();
  const double gap = spacings * sphere_spacing() / std::sqrt(6.0 / 7.0);
  points.emplace_back(Point(1 + gap, 0, 0), Vector(1, 0, 0));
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
    EXPECT_EQ(std::string(error.what()).rfind(*GetParam().refusal, 0), 0u) << error.what();
  }
}

const std::string too_big_or_small = "Error: the points of scan.xyz span ";
const std::string too_far = "Error: the points of scan.xyz are too small for their distance";
const std::string too_short = "Error: the normals of scan.xyz are too short";
const std::string too_long = "Error: a normal in scan.xyz is over a million times longer";
const std::string stray = "Error: stray points in scan.xyz (1 far from the rest)";
const std::string off_surface = "Error: 1 point of scan.xyz lies off its surface";

// The sphere spans 2 (to within a few thousandths) and sits at the origin.
// The limits: a size between 1e-10 and 1e30, at least 1e-8 of the distance
// from the origin; normals longer than 1e-50 and at most a million times the
// typical one; no point further than 4 spacings from its neighbours, and
// those further than 30 called strays.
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
              CGAL::compute_average_spacing<CGAL::Sequential_tag>(points, 6));
}

// A point set the checks pass gives its spacing back.
TEST(AverageSpacing, ReturnedByTheChecks)
{
  EXPECT_EQ(check_points(sphere(), "scan.xyz"), sphere_spacing());
}

} // namespace
