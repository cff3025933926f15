#include "outliers.h"

#include "checks.h"

#include <CGAL/remove_outliers.h>

namespace {

// Rounds of removal at most: each takes the points the last one left
// isolated, and a few suffice on every scattering measured.
constexpr int rounds = 10;

// The library measures each point by its neighbours and itself.
constexpr std::size_t smallest_set = spacing_neighbours + 1;

} // namespace

std::size_t remove_outliers(PointList& points)
{
  const std::size_t count = points.size();
  for (int round = 0; round < rounds && points.size() > smallest_set; ++round)
  {
    const FT limit = off_surface_distance(points, neighbour_distances(points));
    if (!(limit > 0))
      break;
    const auto kept = CGAL::remove_outliers<CGAL::Sequential_tag>(
        points, spacing_neighbours,
        CGAL::parameters::point_map(CGAL::Identity_property_map<Point_with_normal>())
            .threshold_percent(100)
            .threshold_distance(limit));
    if (kept == points.end())
      break;
    points.erase(kept, points.end());
  }
  return count - points.size();
}
