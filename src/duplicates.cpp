#include "duplicates.h"

#include <boost/pending/disjoint_sets.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <tuple>

namespace {

// Points nearer each other than this share of the spacing their size and
// count suggest are copies of one point, merged; those many places on in
// the order of their positions are looked at for them.
constexpr double duplicate_share = 0.05;
constexpr std::size_t duplicates_looked_at = 64;

// The points' size as the bulk of them spans it, along each axis, without
// the one percent at either end: a few strays far off would swell it. A
// sample of them tells it as well as all.
double bulk_diagonal(const PointList& points)
{
  constexpr std::size_t sampled = 10000;
  const std::size_t stride = std::max<std::size_t>(1, points.size() / sampled);
  std::vector<double> along;
  double diagonal = 0;
  for (int axis = 0; axis < 3; ++axis)
  {
    along.clear();
    for (std::size_t i = 0; i < points.size(); i += stride)
      along.push_back(points[i].position()[axis]);
    const auto low = along.begin() + std::ptrdiff_t(double(along.size()) * 0.01);
    const auto high = along.begin() + std::ptrdiff_t(double(along.size() - 1) * 0.99);
    std::nth_element(along.begin(), low, along.end());
    const double least = *low;
    std::nth_element(along.begin(), high, along.end());
    diagonal = std::hypot(diagonal, *high - least);
  }
  return diagonal;
}

} // namespace

std::size_t merge_duplicates(PointList& points, double widening)
{
  if (points.size() < 2)
    return 0;
  // Points this near each other are copies of one point, as registration
  // and merging leave them: a twentieth of the spacing the points' size
  // and count suggest, below the spacing of all but a scan's densest parts, and above the
  // jitter of floats. The library's refinement around such a pair runs for
  // minutes and gigabytes, and its mesh tears.
  double near = widening * duplicate_share * bulk_diagonal(points) / std::sqrt(double(points.size()));
  if (!std::isfinite(near))
    near = 0;
  // By position, then by place in the set: copies stand together, the first
  // of each in front. The positions are sorted beside their places, not
  // through them: at a million points, fetching each from the set as it is
  // compared took most of the sort's time.
  struct Placed
  {
    double x, y, z;
    std::size_t place;
    bool operator<(const Placed& other) const
    {
      return std::tie(x, y, z, place) < std::tie(other.x, other.y, other.z, other.place);
    }
  };
  std::vector<Placed> placed;
  placed.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    placed.push_back({points[i].x(), points[i].y(), points[i].z(), i});
  std::sort(placed.begin(), placed.end());
  // Near copies lie near each other in x, and so in that order; a few
  // places on is far enough to look, as it is for points of one x (a
  // quantised wall), where they sort by y.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < placed.size(); ++a)
    for (std::size_t b = a + 1;
         b < placed.size() && b - a <= duplicates_looked_at && placed[b].x - placed[a].x <= near; ++b)
    {
      // In units of `near`, so that points of any size compare without
      // overflow; exact copies where it is 0.
      const double x = placed[b].x - placed[a].x, y = placed[b].y - placed[a].y,
                   z = placed[b].z - placed[a].z;
      if (std::fabs(y) <= near && std::fabs(z) <= near &&
          (near > 0 ? CGAL::square(x / near) + CGAL::square(y / near) + CGAL::square(z / near) <= 1
                    : x == 0 && y == 0 && z == 0))
        pairs.emplace_back(placed[a].place, placed[b].place);
    }
  placed = {};
  if (pairs.empty())
    return 0;
  // Groups of the few points in pairs, numbered in the order of the set.
  std::vector<std::size_t> paired;
  for (const auto& [a, b] : pairs)
    paired.insert(paired.end(), {a, b});
  std::sort(paired.begin(), paired.end());
  paired.erase(std::unique(paired.begin(), paired.end()), paired.end());
  const auto number = [&](std::size_t i) {
    return std::size_t(std::lower_bound(paired.begin(), paired.end(), i) - paired.begin());
  };
  std::vector<std::size_t> rank(paired.size()), parent(paired.size());
  std::iota(parent.begin(), parent.end(), 0);
  boost::disjoint_sets<std::size_t*, std::size_t*> copies(rank.data(), parent.data());
  for (const auto& [a, b] : pairs)
    copies.union_set(number(a), number(b));
  // Each group goes into its first point, which takes the mean of their
  // normals, of those that have one.
  std::vector<std::size_t> first(paired.size(), points.size());
  std::vector<Vector> normal_sum(paired.size(), CGAL::NULL_VECTOR);
  std::vector<std::uint32_t> with_normal(paired.size(), 0);
  std::vector<char> gone(points.size(), 0);
  for (std::size_t n = 0; n < paired.size(); ++n)
  {
    const std::size_t group = copies.find_set(n), i = paired[n];
    if (first[group] == points.size())
      first[group] = i;
    else
      gone[i] = 1;
    if (points[i].normal() != CGAL::NULL_VECTOR)
    {
      normal_sum[group] = normal_sum[group] + points[i].normal();
      ++with_normal[group];
    }
  }
  for (std::size_t group = 0; group < paired.size(); ++group)
    if (with_normal[group] > 1)
      points[first[group]].normal() = normal_sum[group] / FT(with_normal[group]);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (!gone[i])
      points[kept++] = points[i];
  const std::size_t merged = points.size() - kept;
  points.resize(kept);
  return merged;
}
