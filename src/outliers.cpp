#include "outliers.h"

#include "checks.h"

std::size_t remove_outliers(PointList& points)
{
  const std::size_t count = points.size();
  // Every round removes at least one point, so the rounds end; on the
  // scatterings measured two or three suffice. Below the points a point is
  // measured by, the checks refuse the set as too few.
  while (points.size() > spacing_neighbours + 1)
  {
    const Isolated_points isolated = isolated_points(points);
    if (isolated.off_surface.empty() && isolated.detached.empty())
      break;
    std::vector<bool> removed(points.size(), false);
    for (std::size_t i : isolated.off_surface)
      removed[i] = true;
    for (std::size_t i : isolated.detached)
      removed[i] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
      if (!removed[i])
        points[kept++] = points[i];
    points.resize(kept);
  }
  return count - points.size();
}
