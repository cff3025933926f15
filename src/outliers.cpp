#include "outliers.h"

#include "checks.h"

std::size_t remove_outliers(PointList& points)
{
  const std::size_t count = points.size();
  // A removal can leave the removed points' neighbours isolated, and only
  // those: after the first round over every point, rounds look only near
  // the points just removed, and when they find none, one more round over
  // every point makes sure. Every round removes at least one point, so the
  // rounds end; on the scans measured a few suffice. Below the points a
  // point is measured by, the checks refuse the set as too few.
  std::vector<Point> removed_places;
  bool everywhere = true;
  while (points.size() > spacing_neighbours + 1)
  {
    const Isolated_points isolated =
        everywhere ? isolated_points(points) : isolated_points_near(points, removed_places);
    if (isolated.off_surface.empty() && isolated.detached.empty())
    {
      if (everywhere)
        break;
      everywhere = true;
      continue;
    }
    std::vector<bool> removed(points.size(), false);
    for (std::size_t i : isolated.off_surface)
      removed[i] = true;
    for (std::size_t i : isolated.detached)
      removed[i] = true;
    removed_places.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
      if (removed[i])
        removed_places.push_back(points[i].position());
      else
        points[kept++] = points[i];
    points.resize(kept);
    everywhere = false;
  }
  return count - points.size();
}
