// The removal of outliers, in rounds: --remove-outliers.
#include "points/outliers.h"

#include <map>
#include <optional>

namespace {

// The `k` nearest of the points still kept to `place`, from an index of
// them all, kept or removed: few are removed, and asking for a few more
// than `k` finds them nearly always; where it does not, twice as many.
void nearest_kept(const Neighbour_index& index, const std::vector<char>& kept, const Point& place,
                  unsigned int k, std::vector<Neighbour>& found, std::vector<Neighbour>& all)
{
  for (unsigned int asked = k + k / 2;; asked *= 2)
  {
    index.nearest(place, asked, all);
    found.clear();
    for (const Neighbour& n : all)
      if (kept[n.index] && found.size() < k)
        found.push_back(n);
    if (found.size() == k || all.size() < asked)
      return;
  }
}

// For each kept point, the fewest steps from the nearest of `from` to it,
// each step to a point among the 16 nearest kept of the last; 0 beyond
// `most` steps.
std::vector<int> steps_from(const Neighbour_index& index, const std::vector<char>& kept,
                            std::vector<Point> from, int most)
{
  std::vector<int> steps(index.size(), 0);
  for (int step = 1; step <= most; ++step)
  {
    // The neighbours of every place are searched on every core; a step's
    // points are then taken in the places' order, as one thread would.
    std::vector<std::vector<Neighbour>> found(from.size());
    in_parallel(from.size(), [&](std::size_t begin, std::size_t end) {
      std::vector<Neighbour> all;
      for (std::size_t p = begin; p < end; ++p)
        nearest_kept(index, kept, from[p], surrounding_neighbours + 1, found[p], all);
    });
    std::vector<Point> reached;
    for (const std::vector<Neighbour>& around : found)
      for (const Neighbour& neighbour : around)
        if (!steps[neighbour.index])
        {
          steps[neighbour.index] = step;
          reached.push_back(index.position(neighbour.index));
        }
    from = std::move(reached);
  }
  return steps;
}

// The kept points among `points`, and where each stands in them.
PointList kept_points(const PointList& points, const std::vector<char>& kept,
                      std::vector<std::size_t>& from)
{
  PointList chosen;
  from.clear();
  for (std::size_t i = 0; i < points.size(); ++i)
    if (kept[i])
    {
      chosen.push_back(points[i]);
      from.push_back(i);
    }
  return chosen;
}

// The points isolated_points finds among the kept ones, numbered in
// `points`, judged only among those near `places`, within a few of their
// neighbourhoods: where points were just removed, and their neighbours'
// verdicts may have changed. Elsewhere nothing changed, and no point is
// found. `index` holds every point, kept or removed: built once, where
// one of the kept alone, each round, took a million-point scan's rounds
// 0.6 s each.
std::vector<std::size_t> isolated_near(const PointList& points, const Neighbour_index& index,
                                       const std::vector<char>& kept, const std::vector<Point>& places)
{
  // A point is judged by its neighbours and theirs, and a group by all its
  // points': those a few steps from a place may be judged anew, and they
  // are judged among the points two steps farther, which hold all that
  // their verdicts rest on.
  constexpr int judged_steps = 4, kept_steps = judged_steps + 2;
  const std::vector<int> steps = steps_from(index, kept, places, kept_steps);
  const auto judged = [&](std::size_t i) { return steps[i] && steps[i] <= judged_steps; };
  std::vector<char> near(points.size(), 0);
  for (std::size_t i = 0; i < points.size(); ++i)
    near[i] = steps[i] != 0;
  std::vector<std::size_t> from;
  const Isolated_points found = isolated_points(kept_points(points, near, from));
  std::vector<std::size_t> isolated;
  for (std::size_t i : found.off_surface)
    if (judged(from[i]))
      isolated.push_back(from[i]);
  // A group that the edge of these points cuts looks apart from them: a
  // group is found only where all of it lies among those judged.
  std::map<std::size_t, bool> whole_group;
  for (std::size_t d = 0; d < found.detached.size(); ++d)
    whole_group.emplace(found.detached_group[d], true).first->second &= judged(from[found.detached[d]]);
  for (std::size_t d = 0; d < found.detached.size(); ++d)
    if (whole_group[found.detached_group[d]])
      isolated.push_back(from[found.detached[d]]);
  return isolated;
}

} // namespace

std::size_t remove_outliers(PointList& points, Clean_measures* clean)
{
  // A removal can leave the removed points' neighbours isolated, and only
  // those: after the first round over every point, rounds look only near
  // the points just removed, and when they find none, one more round over
  // every point makes sure. Every round removes at least one point, so the
  // rounds end; on the scans measured a few suffice. Below the points a
  // point is measured by, the checks refuse the set as too few.
  std::vector<char> kept(points.size(), 1);
  std::size_t kept_count = points.size();
  std::optional<Neighbour_index> index;
  std::vector<Point> removed_places;
  bool everywhere = true;
  while (kept_count > spacing_neighbours + 1)
  {
    std::vector<std::size_t> isolated;
    if (everywhere)
    {
      std::vector<std::size_t> from;
      // The kept points, in the order they are left in below: where the
      // round finds none, its measures are of the points handed back.
      const Isolated_points found = isolated_points(kept_points(points, kept, from), clean);
      for (std::size_t i : found.off_surface)
        isolated.push_back(from[i]);
      for (std::size_t i : found.detached)
        isolated.push_back(from[i]);
    }
    else
    {
      if (!index)
        index.emplace(points);
      isolated = isolated_near(points, *index, kept, removed_places);
    }
    removed_places.clear();
    for (std::size_t i : isolated)
      if (kept[i])
      {
        kept[i] = 0;
        --kept_count;
        removed_places.push_back(points[i].position());
      }
    if (removed_places.empty())
    {
      if (everywhere)
        break;
      everywhere = true;
      continue;
    }
    everywhere = false;
  }
  const std::size_t count = points.size();
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (kept[i])
      points[at++] = points[i];
  points.resize(at);
  return count - at;
}
