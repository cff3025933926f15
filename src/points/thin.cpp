#include "points/thin.h"

#include "core/processors.h"
#include "points/spacing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

// The default rule. The mesh's vertex count follows its distance bound:
// facets are as long as the bound and the surface's curvature allow, and the
// bound is in spacings of the points, so a scan four times as dense gets a
// mesh of about twice the vertices: `vertices_per_root_point` per square
// root of the points at the distance the rule was calibrated at. A function
// fitted to averages of the points, `points_per_vertex` of them per mesh
// vertex, gives the mesh of the full scan; fewer make it bumpier. A scan is
// thinned only when that halves it at least, and never below
// `fewest_thinned` points, so that small and sparse scans, and the sample,
// are fitted as they are. Past `dense_from` points the function needs more
// points per vertex to be as smooth as the ever finer distance bound: the
// count grows by (points / `dense_from`)^`denser_growth` there. The
// measurements behind each figure are in bench/calibration.md.
constexpr double dense_from = 1e6;
constexpr double denser_growth = 0.45;
constexpr double vertices_per_root_point = 9.5;
constexpr double points_per_vertex = 8.5;
constexpr double calibrated_distance = 0.375;
constexpr std::size_t fewest_thinned = 100000;

// Where the size bound, not the distance bound, sets the facets: a facet of
// radius R spacings covers about R² / `points_per_size_facet` points' worth
// of surface (two facets a vertex).
constexpr double points_per_size_facet = 0.25;

// Cells of the grid along each axis, as 21 bits of a 64-bit key.
constexpr int key_bits = 21;
constexpr std::int64_t most_cells = (std::int64_t(1) << key_bits) - 1;

// Thinning stops searching for its grid within this share of the count asked.
constexpr double count_tolerance = 0.05;
constexpr int most_grid_trials = 8;

struct Grid
{
  Point origin;
  double cell;

  std::uint64_t key(const Point& p) const
  {
    auto index = [this](double from, double at) {
      return std::uint64_t(std::clamp<std::int64_t>(std::int64_t((at - from) / cell), 0, most_cells));
    };
    return index(origin.x(), p.x()) << (2 * key_bits) | index(origin.y(), p.y()) << key_bits |
           index(origin.z(), p.z());
  }
};

std::vector<std::uint64_t> sorted_keys(const PointList& points, const Grid& grid)
{
  std::vector<std::uint64_t> keys;
  keys.reserve(points.size());
  for (const Point_with_normal& p : points)
    keys.push_back(grid.key(p.position()));
  sort_on_every_core(keys.begin(), keys.end());
  return keys;
}

std::size_t occupied_cells(const PointList& points, const Grid& grid)
{
  std::vector<std::uint64_t> keys = sorted_keys(points, grid);
  return std::size_t(std::unique(keys.begin(), keys.end()) - keys.begin());
}

// Each point's cell and its place in the input.
typedef std::vector<std::pair<std::uint64_t, std::uint32_t>> Cell_order;

// The mean of the points [first, last) of an order, positions and unit
// normals; a point with no normal adds its position only. On a curved
// surface the mean position lies off it, on the inside of the bend, by about
// half the mean distance from it to the points' tangent planes (to second
// order in the cell's size, for any curvature): it is moved back by that
// much, along the mean normal, so that the thinned points stay on the
// surface rather than shrinking it.
// The colour is the mean of the cell's.
Scan_point mean_point(const PointList& points, Cell_order::const_iterator first,
                      Cell_order::const_iterator last)
{
  double x = 0, y = 0, z = 0;
  std::array<double, 3> colour{};
  Vector normal = CGAL::NULL_VECTOR;
  for (auto it = first; it != last; ++it)
  {
    const Scan_point& p = points[it->second];
    x += p.x();
    y += p.y();
    z += p.z();
    for (std::size_t c = 0; c < 3; ++c)
      colour[c] += p.colour[c];
    const double length = std::sqrt(p.normal().squared_length());
    if (length > 0)
      normal = normal + p.normal() / length;
  }
  const double n = double(last - first);
  const double length = std::sqrt(normal.squared_length());
  const Point mean(x / n, y / n, z / n);
  Colour mean_colour;
  for (std::size_t c = 0; c < 3; ++c)
    mean_colour[c] = std::uint8_t(std::lround(colour[c] / n));
  if (!(length > 0))
    return Scan_point(mean, CGAL::NULL_VECTOR, mean_colour);
  normal = normal / length;
  double offset = 0;
  std::size_t with_normals = 0;
  for (auto it = first; it != last; ++it)
  {
    const Point_with_normal& p = points[it->second];
    const double at = std::sqrt(p.normal().squared_length());
    if (at > 0)
    {
      offset += (mean - p.position()) * p.normal() / at;
      ++with_normals;
    }
  }
  return Scan_point(mean - normal * (0.5 * offset / double(with_normals)), normal, mean_colour);
}

} // namespace

std::size_t fitted_point_count(std::size_t point_count, const Settings& settings)
{
  if (settings.fit_points == Settings::fit_all)
    return point_count;
  if (settings.fit_points != Settings::fit_by_rule)
    return std::min(point_count, settings.fit_points);
  const double n = double(point_count);
  const double curvature_vertices =
      vertices_per_root_point * std::sqrt(n) * calibrated_distance / settings.distance;
  const double size_vertices = n * points_per_size_facet / (settings.radius * settings.radius);
  const double per_vertex = points_per_vertex * std::pow(std::max(1.0, n / dense_from), denser_growth);
  const double wanted =
      std::max(double(fewest_thinned), per_vertex * std::max(curvature_vertices, size_vertices));
  return wanted <= n / 2 ? std::size_t(wanted) : point_count;
}

PointList thin_points(PointList points, std::size_t count, FT average_spacing)
{
  if (count >= points.size() || count == 0)
    return points;
  CGAL::Bbox_3 box;
  for (const Point_with_normal& p : points)
    box += p.position().bbox();
  const double extent = std::max({box.xmax() - box.xmin(), box.ymax() - box.ymin(), box.zmax() - box.zmin()});
  // On a surface, the cells a grid meets go as the inverse square of its cell.
  Grid grid{Point(box.xmin(), box.ymin(), box.zmin()), std::max(double(average_spacing) * std::sqrt(double(points.size()) / double(count)),
                                extent / double(most_cells))};
  Grid best = grid;
  std::size_t best_cells = std::numeric_limits<std::size_t>::max();
  for (int trial = 0; trial < most_grid_trials; ++trial)
  {
    const std::size_t cells = occupied_cells(points, grid);
    const auto miss = [count](std::size_t c) { return std::abs(double(c) - double(count)); };
    if (miss(cells) < miss(best_cells))
    {
      best = grid;
      best_cells = cells;
    }
    if (miss(cells) <= count_tolerance * double(count))
      break;
    grid.cell = std::max(grid.cell * std::sqrt(double(cells) / double(count)), extent / double(most_cells));
  }

  Cell_order order;
  order.reserve(points.size());
  for (std::uint32_t i = 0; i < points.size(); ++i)
    order.emplace_back(best.key(points[i].position()), i);
  // Each point's place is its own: no two entries are equal.
  sort_on_every_core(order.begin(), order.end());

  PointList thinned;
  thinned.reserve(best_cells + best_cells / 8);
  for (auto first = order.begin(); first != order.end();)
  {
    const auto last = std::find_if(first, order.end(),
                                   [key = first->first](const auto& entry) { return entry.first != key; });
    // The side a cell's points face is that of its first point with a normal;
    // those facing away from it are the other side of a wall thinner than a cell.
    const auto with_normal = std::find_if(first, last, [&points](const auto& entry) {
      return points[entry.second].normal().squared_length() > 0;
    });
    const Vector side = with_normal == last ? CGAL::NULL_VECTOR : points[with_normal->second].normal();
    const auto facing_away = std::stable_partition(first, last, [&points, &side](const auto& entry) {
      return !(points[entry.second].normal() * side < 0);
    });
    thinned.push_back(mean_point(points, first, facing_away));
    if (facing_away != last)
      thinned.push_back(mean_point(points, facing_away, last));
    first = last;
  }
  return thinned;
}

std::optional<FT> spacing_of_uneven_thinning(const PointList& thinned, std::size_t scanned,
                                            FT scan_spacing, const Settings& settings)
{
  if (settings.spacing > 0 || thinned.size() >= scanned || thinned.size() <= spacing_neighbours)
    return std::nullopt;
  const FT fitted = average_spacing(neighbour_distances(thinned));
  const FT even = scan_spacing * std::sqrt(double(scanned) / double(thinned.size()));
  if (!(fitted > uneven_thinning * even))
    return std::nullopt;
  return fitted;
}

