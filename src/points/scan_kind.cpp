#include "points/scan_kind.h"

#include "core/messages.h"
#include "points/neighbours.h"
#include "points/directions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

namespace {

// A scan of things standing on the ground (a street, airborne LiDAR, a
// chair on a floor seen by a phone) has one plane under most of its points
// and the rest to one side of it: the side it was seen from. Planes through
// three points drawn at random are tried on an even sample, each counting
// the sample's points within `ground_thickness` of its spacing: a plane
// holding 60% of the points is drawn whole by a try at 0.6^3 = 0.22, so
// that `ground_tries` all miss it at odds of 1 in 10^30. The draws are
// fixed, so that a scan is judged alike under any clock.
constexpr std::size_t ground_sample = 20000;
constexpr std::size_t ground_tries = 300;
constexpr double ground_thickness = 2; // sample spacings either side of the plane
// The floor holds 0.92 of a chair's one view, the ground 0.85 of the Autzen
// tile and 0.91 of the mobile street; a room's floor 0.33 of its station's
// points, the fused fragment's 0.27, the bunny's largest flat 0.20.
constexpr double ground_share = 0.6;
// Of the points off the plane, the share that must lie on one side: the
// Autzen tile's trees and roofs 1.00, the street's facades and cars 0.95.
// Fewer off it than `fewest_standing` of the sample leave a plane alone,
// with no side.
constexpr double standing_side = 0.8;
constexpr double fewest_standing = 0.01;
// Of the points off the plane, the share that must stand over the middle of
// it, within `middle_margin` of its points' spread from each end: a chair on
// a floor 1.0, the Autzen tile 0.78, the street (its facades line the
// edges) 0.20; a milk carton's face, seen with its sides, 0.00.
constexpr double standing_within = 0.1;
constexpr double middle_margin = 0.05;

// A direction or a place as the options take it, "X,Y,Z", to hundredths:
// as near as a plane fitted to a sample, or the likely sensor, can tell it.
std::string direction_text(const Vector& v)
{
  const auto hundredths = [](double x) {
    const double rounded = std::round(x * 100) / 100;
    return shortest(rounded == 0 ? 0.0 : rounded);
  };
  return hundredths(v.x()) + "," + hundredths(v.y()) + "," + hundredths(v.z());
}

} // namespace

namespace {

// The plane through three points of the sample that holds the most of it
// within `thickness`.
struct Plane
{
  std::size_t count = 0;
  Vector normal = CGAL::NULL_VECTOR;
  Point on = CGAL::ORIGIN;
};

Plane fullest_plane(const PointList& sample, double thickness)
{
  std::mt19937_64 draw(1);
  std::uniform_int_distribution<std::size_t> any(0, sample.size() - 1);
  Plane best;
  for (std::size_t t = 0; t < ground_tries; ++t)
  {
    const Point &a = sample[any(draw)].position(), &b = sample[any(draw)].position(),
                &c = sample[any(draw)].position();
    const Vector normal = unit(CGAL::cross_product(b - a, c - a));
    if (normal == CGAL::NULL_VECTOR)
      continue;
    std::size_t count = 0;
    for (const Scan_point& p : sample)
      count += std::fabs((p.position() - a) * normal) < thickness;
    if (count > best.count)
      best = {count, normal, a};
  }
  return best;
}

// The sample's own average spacing, as the program measures a scan's: its
// points' mean distance to their 6 nearest.
double sample_spacing(const PointList& sample)
{
  const Neighbour_index index(sample);
  std::vector<double> nearest(sample.size(), 0);
  index.for_each_point(7, [&](std::size_t i, const std::vector<Neighbour>& found) {
    for (std::size_t j = 1; j < found.size(); ++j)
      nearest[i] += std::sqrt(found[j].squared_distance) / double(found.size() - 1);
  });
  return std::accumulate(nearest.begin(), nearest.end(), 0.0) / double(nearest.size());
}

// What stands on the ground stands over it; the sides of a box seen face
// on, behind its face, meet it at its edges. Over the plane is within the
// middle of its points' spread, along two axes in it: the points off it
// that stand there are counted.
std::size_t standing_over_the_middle(const PointList& sample, const Plane& plane, double thickness)
{
  const Vector across = unit(CGAL::cross_product(
      plane.normal, std::fabs(plane.normal.x()) < 0.9 ? Vector(1, 0, 0) : Vector(0, 1, 0)));
  const Vector along = CGAL::cross_product(plane.normal, across);
  std::vector<double> on_across, on_along;
  for (const Scan_point& p : sample)
    if (std::fabs((p.position() - plane.on) * plane.normal) < thickness)
    {
      on_across.push_back((p.position() - plane.on) * across);
      on_along.push_back((p.position() - plane.on) * along);
    }
  const auto share_point = [](std::vector<double>& values, double share) {
    auto at = values.begin() + std::ptrdiff_t(share * double(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
  };
  const double low_across = share_point(on_across, middle_margin),
               high_across = share_point(on_across, 1 - middle_margin),
               low_along = share_point(on_along, middle_margin),
               high_along = share_point(on_along, 1 - middle_margin);
  std::size_t over = 0;
  for (const Scan_point& p : sample)
    if (std::fabs((p.position() - plane.on) * plane.normal) >= thickness)
    {
      const double a = (p.position() - plane.on) * across, b = (p.position() - plane.on) * along;
      over += a > low_across && a < high_across && b > low_along && b < high_along;
    }
  return over;
}

// The 5th to 95th percentile spread of `values`, reordering them.
double middle_spread(std::vector<double>& values)
{
  if (values.size() < 2)
    return 0;
  const auto share_point = [&values](double share) {
    auto at = values.begin() + std::ptrdiff_t(share * double(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
  };
  return share_point(1 - middle_margin) - share_point(middle_margin);
}

// Whether most of the points off the plane (`across_share`) lie on one
// plane parallel to it, spread as wide as it along both its axes (at least
// `across_width` of its spread), and as far from it as `across_height` of
// that spread: a wall across a corridor from another, a ceiling over a
// floor, which faces the plane rather than standing on it. Uneven ground
// just off the plane is still ground: the street's lies within a hundredth
// of its spread.
constexpr double across_share = 0.5;
constexpr double across_width = 0.5;
constexpr double across_height = 0.1;

bool faced_across(const PointList& sample, const Plane& plane, double thickness)
{
  const Vector across = unit(CGAL::cross_product(
      plane.normal, std::fabs(plane.normal.x()) < 0.9 ? Vector(1, 0, 0) : Vector(0, 1, 0)));
  const Vector along = CGAL::cross_product(plane.normal, across);
  std::vector<double> heights;
  for (const Scan_point& p : sample)
    if (const double h = (p.position() - plane.on) * plane.normal; std::fabs(h) >= thickness)
      heights.push_back(h);
  if (heights.empty())
    return false;
  std::vector<double> sorted = heights;
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
  const double middle = sorted[sorted.size() / 2];
  std::vector<double> on_across, on_along, off_across, off_along;
  for (const Scan_point& p : sample)
  {
    const double h = (p.position() - plane.on) * plane.normal;
    const double a = (p.position() - plane.on) * across, b = (p.position() - plane.on) * along;
    if (std::fabs(h) < thickness)
      on_across.push_back(a), on_along.push_back(b);
    else if (std::fabs(h - middle) < thickness)
      off_across.push_back(a), off_along.push_back(b);
  }
  const double spread_across = middle_spread(on_across), spread_along = middle_spread(on_along);
  return double(off_across.size()) >= across_share * double(heights.size()) &&
         std::fabs(middle) >= across_height * std::min(spread_across, spread_along) &&
         middle_spread(off_across) >= across_width * spread_across &&
         middle_spread(off_along) >= across_width * spread_along;
}

} // namespace

std::optional<Ground> dominant_ground(const std::vector<Point>& positions)
{
  if (positions.size() < 100)
    return std::nullopt;
  PointList sample;
  const std::size_t step = std::max<std::size_t>(1, positions.size() / ground_sample);
  for (std::size_t i = 0; i < positions.size(); i += step)
    sample.emplace_back(positions[i], CGAL::NULL_VECTOR);
  const double thickness = ground_thickness * sample_spacing(sample);
  const Plane plane = fullest_plane(sample, thickness);
  const double share = double(plane.count) / double(sample.size());
  if (share < ground_share)
    return std::nullopt;
  std::size_t above = 0, below = 0;
  for (const Scan_point& p : sample)
  {
    const double height = (p.position() - plane.on) * plane.normal;
    above += height >= thickness, below += height <= -thickness;
  }
  const std::size_t off = above + below;
  if (double(off) < fewest_standing * double(sample.size()) ||
      double(std::max(above, below)) < standing_side * double(off) ||
      double(standing_over_the_middle(sample, plane, thickness)) < standing_within * double(off) ||
      faced_across(sample, plane, thickness))
    return std::nullopt;
  return Ground{above >= below ? plane.normal : -plane.normal, share,
                double(std::max(above, below)) / double(off)};
}

std::string ground_reason(const Ground& ground)
{
  return std::to_string(int(std::lround(100 * ground.share))) + "% of the points on one plane and " +
         std::to_string(int(std::lround(100 * ground.side))) +
         "% of the rest to one side of it: their ground, facing up from it (as --up " +
         direction_text(ground.up) + ")";
}
namespace {

constexpr double camera_cone_degrees = 75;  // a depth camera's widest field, half of it
constexpr double points_per_image_cell = 8; // of the image plane, on average
constexpr double one_surface_spread = 0.3;  // of a cell's depths, over the nearest
constexpr double cells_agreeing = 0.9;      // share of the cells whose depths agree

} // namespace

namespace {

// Whether each ray from the origin meets one surface: `seen` holds each
// point's place in the plane the rays are drawn in and its range, and in
// the cells of that plane nine tenths of the depths agree within 30%.
bool one_surface_per_ray(const std::vector<std::array<double, 3>>& seen)
{
  if (seen.size() < 2)
    return false;
  double low_u = seen[0][0], high_u = low_u, low_v = seen[0][1], high_v = low_v;
  for (const auto& s : seen)
  {
    low_u = std::min(low_u, s[0]), high_u = std::max(high_u, s[0]);
    low_v = std::min(low_v, s[1]), high_v = std::max(high_v, s[1]);
  }
  const double cell =
      std::sqrt((high_u - low_u) * (high_v - low_v) * points_per_image_cell / double(seen.size()));
  if (!(cell > 0))
    return false;
  std::vector<std::pair<std::uint64_t, double>> in_cells;
  in_cells.reserve(seen.size());
  const std::uint64_t across = std::uint64_t((high_v - low_v) / cell) + 1;
  for (const auto& s : seen)
    in_cells.emplace_back(std::uint64_t((s[0] - low_u) / cell) * across +
                              std::uint64_t((s[1] - low_v) / cell),
                          s[2]);
  std::sort(in_cells.begin(), in_cells.end());
  std::size_t cells = 0, agreeing = 0;
  for (std::size_t first = 0; first < in_cells.size();)
  {
    std::size_t last = first;
    while (last < in_cells.size() && in_cells[last].first == in_cells[first].first)
      ++last;
    // Sorted by depth within the cell: the nearest first, the farthest last.
    if (last - first >= 3)
    {
      ++cells;
      agreeing += in_cells[last - 1].second - in_cells[first].second <=
                  one_surface_spread * in_cells[first].second;
    }
    first = last;
  }
  return cells > 0 && double(agreeing) >= cells_agreeing * double(cells);
}

} // namespace

bool is_a_depth_frame(const PointList& points)
{
  if (points.size() < 2)
    return false;
  const double cone_cosine = std::cos(camera_cone_degrees * CGAL_PI / 180);
  std::vector<std::array<double, 3>> seen; // x/z, y/z and the range of each point
  seen.reserve(points.size());
  for (const Scan_point& p : points)
  {
    const double range = std::sqrt((p.position() - CGAL::ORIGIN).squared_length());
    if (!(p.z() > cone_cosine * range))
      return false;
    seen.push_back({p.x() / p.z(), p.y() / p.z(), range});
  }
  return one_surface_per_ray(seen);
}

namespace {

// A scanner's station sees each surface at a fixed step of angle: its
// points' spacing grows with their range, as the range itself (a power of
// 1) where they face it. A closed object about the origin, sampled evenly,
// keeps one spacing at every range (a power near 0), and its ranges hardly
// spread. In the room of `../shared/scans`, the power is 1.2 and the
// ranges from the 5th to the 95th percentile spread 44-fold.
constexpr double thinning_with_range = 0.5; // the least power
constexpr double station_range_spread = 4;  // the least spread, from the 5th to the 95th percentile
constexpr std::size_t station_sample = 20000;

} // namespace

std::optional<double> station_at_origin(const PointList& points)
{
  std::vector<std::array<double, 3>> seen; // azimuth, height over range, range
  seen.reserve(points.size());
  for (const Scan_point& p : points)
  {
    const double range = std::sqrt((p.position() - CGAL::ORIGIN).squared_length());
    if (range > 0)
      seen.push_back({std::atan2(p.y(), p.x()), p.z() / range, range});
  }
  if (seen.size() < 100 || !one_surface_per_ray(seen))
    return std::nullopt;
  PointList sample;
  const std::size_t step = std::max<std::size_t>(1, points.size() / station_sample);
  for (std::size_t i = 0; i < points.size(); i += step)
    if (points[i].position() != CGAL::ORIGIN)
      sample.emplace_back(points[i].position(), CGAL::NULL_VECTOR);
  std::vector<double> log_range(sample.size()), log_spacing(sample.size(), 0);
  {
    const Neighbour_index index(sample);
    index.for_each_point(7, [&](std::size_t i, const std::vector<Neighbour>& found) {
      double spacing = 0;
      for (std::size_t j = 1; j < found.size(); ++j)
        spacing += std::sqrt(found[j].squared_distance) / double(found.size() - 1);
      log_spacing[i] = std::log(std::max(spacing, std::numeric_limits<double>::min()));
      log_range[i] = std::log(std::sqrt((sample[i].position() - CGAL::ORIGIN).squared_length()));
    });
  }
  std::vector<double> sorted = log_range;
  std::sort(sorted.begin(), sorted.end());
  const double spread = std::exp(sorted[sorted.size() * 95 / 100] - sorted[sorted.size() * 5 / 100]);
  if (!(spread >= station_range_spread))
    return std::nullopt;
  // The power, as the least-squares slope of the spacing's log on the range's.
  const double n = double(sample.size());
  const double mean_range = std::accumulate(log_range.begin(), log_range.end(), 0.0) / n;
  const double mean_spacing = std::accumulate(log_spacing.begin(), log_spacing.end(), 0.0) / n;
  double covariance = 0, variance = 0;
  for (std::size_t i = 0; i < sample.size(); ++i)
  {
    covariance += (log_range[i] - mean_range) * (log_spacing[i] - mean_spacing);
    variance += CGAL::square(log_range[i] - mean_range);
  }
  const double power = covariance / variance;
  if (!(power >= thinning_with_range))
    return std::nullopt;
  return power;
}

std::string station_reason(double power)
{
  return "one station of a scanner at the origin (each ray from it meets one surface, and the "
         "points' spacing grows with their range, as its " + with_decimals(power, 2) +
         " power), facing it (as --viewpoint 0,0,0)";
}

namespace {

// The rule an option chose, for the estimating line; --estimate-normals,
// the first of them, says nothing.
std::string option_reason(const Facing& facing)
{
  const std::string where = direction_text(Vector(facing.where[0], facing.where[1], facing.where[2]));
  switch (facing.kind)
  {
  case Facing::viewpoint:
    return "facing the viewpoint " + where + ", as --viewpoint gives";
  case Facing::up:
    return "facing up along " + where + ", as --up gives";
  case Facing::inward:
    return "facing into each part, and out of the objects within, as --inside asks";
  default:
    return "";
  }
}

} // namespace

Facing_rule facing_rule(const PointList& points, bool has_normals, const Settings& given)
{
  if (given.estimate_normals || has_normals)
    return {given.estimate_normals, given.facing, option_reason(given.facing)};
  if (is_a_depth_frame(points))
    return {true, {Facing::viewpoint, {0, 0, 0}},
            "a depth camera's frame, facing its camera at the origin (as --viewpoint 0,0,0)"};
  if (const std::optional<double> station = station_at_origin(points))
    return {true, {Facing::viewpoint, {0, 0, 0}}, station_reason(*station)};
  std::vector<Point> positions;
  positions.reserve(points.size());
  for (const Scan_point& p : points)
    positions.push_back(p.position());
  if (const std::optional<Ground> ground = dominant_ground(positions))
    return {true, {Facing::up, {ground->up.x(), ground->up.y(), ground->up.z()}}, ground_reason(*ground)};
  return {};
}

std::string seen_from_reason(const Point& sensor)
{
  const std::string where = direction_text(sensor - CGAL::ORIGIN);
  return "nearly all seen from about " + where + ", where the sensor likely stood: no facet facing "
         "surely away from there (as --viewpoint " + where + " keeps none)";
}
