#include "points/duplicates.h"

#include "points/neighbours.h"

#include <boost/pending/disjoint_sets.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <tuple>
#include <unordered_map>

namespace {

// Points nearer each other than `duplicate_share` of the spacing around
// them are copies of one point, merged. The spacing is the local one: near
// a terrestrial scanner the returns stand a hundred times closer than on
// the far walls, and are no copies. A hundredth of the spacing is below the
// gap that all but 1 in 3,000 points of a random sample of a surface leave
// to their nearest, and far above the jitter of floats, or of a copy saved
// at another precision. Only pairs within `candidate_share` of the spacing
// the points' size and count suggest are looked at, those many places on
// in the order of their positions.
constexpr double duplicate_share = 0.01;
constexpr double candidate_share = 0.05;
constexpr std::size_t duplicates_looked_at = 64;

// The spacing around a point is measured by the points in the block of
// 3 x 3 x 3 cells, each as wide as the spacing guessed from the points'
// size and count, around it: a surface through the block has about the
// area of its face, shared among the points there.
constexpr int block_cells = 3;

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

// A cell of a grid of cells `width` wide; positions beyond any grid (a
// scan is checked for them after it is merged) go to its edge.
typedef std::array<std::int64_t, 3> Cell;

Cell cell_of(const Point& p, double width)
{
  const auto index = [width](double at) {
    const double cell = std::floor(at / width);
    return cell == cell ? std::int64_t(std::clamp(cell, -1e15, 1e15)) : 0;
  };
  return {index(p.x()), index(p.y()), index(p.z())};
}

struct Cell_hash
{
  std::size_t operator()(const Cell& c) const
  {
    return std::size_t(c[0] * 73856093) ^ std::size_t(c[1] * 19349663) ^ std::size_t(c[2] * 83492791);
  }
};

// The spacing of the points around each of `around`, from the count of
// points in the block of cells about it. Only the blocks asked for are
// counted: a scan has few candidate pairs, or is a copy of itself.
std::vector<double> local_spacings(const PointList& points, const std::vector<std::size_t>& around,
                                   double width)
{
  // Each cell asked for gets a slot; the points are counted into the slots
  // on every processor, each thread into its own, summed after.
  std::unordered_map<Cell, std::uint32_t, Cell_hash> slot_of;
  const auto for_block = [&](std::size_t i, const auto& visit) {
    const Cell centre = cell_of(points[i].position(), width);
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz)
          visit(Cell{centre[0] + dx, centre[1] + dy, centre[2] + dz});
  };
  // The cells asked for are marked in a table of bits, which tells most of
  // the points' cells to be none of them before any lookup in the map: at
  // a million points the lookups took as long as reading the file.
  constexpr std::size_t marks = std::size_t(1) << 24;
  std::vector<bool> marked(marks, false);
  const Cell_hash hash;
  for (const std::size_t i : around)
    for_block(i, [&](const Cell& c) {
      slot_of.emplace(c, std::uint32_t(slot_of.size()));
      marked[hash(c) % marks] = true;
    });
  std::vector<std::uint32_t> counts(slot_of.size(), 0);
  std::mutex summing;
  in_parallel(points.size(), [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> own(counts.size(), 0);
    for (std::size_t i = begin; i < end; ++i)
    {
      const Cell c = cell_of(points[i].position(), width);
      if (!marked[hash(c) % marks])
        continue;
      const auto found = slot_of.find(c);
      if (found != slot_of.end())
        ++own[found->second];
    }
    const std::lock_guard<std::mutex> lock(summing);
    for (std::size_t k = 0; k < own.size(); ++k)
      counts[k] += own[k];
  });
  std::vector<double> spacings;
  spacings.reserve(around.size());
  for (const std::size_t i : around)
  {
    double in_block = 0;
    for_block(i, [&](const Cell& c) { in_block += counts[slot_of.at(c)]; });
    spacings.push_back(block_cells * width / std::sqrt(std::max(1.0, in_block)));
  }
  return spacings;
}

// Two points near each other, by their places in the set.
struct Candidate
{
  std::size_t a, b;
  double distance; // in units of the distance looked within
};

// The pairs of points within `near` of each other, each with the place of
// its first in the set's order first.
std::vector<Candidate> candidates_within(const PointList& points, double near)
{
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
  sort_on_every_core(placed.begin(), placed.end()); // no two alike: each has its place
  // Near copies lie near each other in x, and so in that order; a few
  // places on is far enough to look, as it is for points of one x (a
  // quantised wall), where they sort by y.
  std::vector<Candidate> candidates;
  for (std::size_t a = 0; a < placed.size(); ++a)
    for (std::size_t b = a + 1;
         b < placed.size() && b - a <= duplicates_looked_at && placed[b].x - placed[a].x <= near; ++b)
    {
      // In units of `near`, so that points of any size compare without
      // overflow; exact copies where it is 0.
      const double x = placed[b].x - placed[a].x, y = placed[b].y - placed[a].y,
                   z = placed[b].z - placed[a].z;
      if (std::fabs(y) > near || std::fabs(z) > near)
        continue;
      if (near == 0 ? x == 0 && y == 0 && z == 0
                    : CGAL::square(x / near) + CGAL::square(y / near) + CGAL::square(z / near) <= 1)
        candidates.push_back({placed[a].place, placed[b].place,
                              near == 0 ? 0.0 : std::hypot(x / near, y / near, z / near)});
    }
  return candidates;
}

// Merges each group of points that `pairs` link into its first point, which
// takes the mean of their normals, of those that have one; returns how many
// points went.
std::size_t merge_groups(PointList& points, const std::vector<std::pair<std::size_t, std::size_t>>& pairs)
{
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

} // namespace

std::size_t merge_duplicates(PointList& points, double widening)
{
  if (points.size() < 2)
    return 0;
  // Copies of one point, as registration and merging leave them, are looked
  // for among the pairs this near each other. The library's refinement
  // around a copy a thousandth of the spacing off its twin runs for seconds,
  // at every copy of a whole scan for minutes and gigabytes, and its mesh
  // tears.
  const double guessed_spacing = bulk_diagonal(points) / std::sqrt(double(points.size()));
  double near = widening * candidate_share * guessed_spacing;
  if (!std::isfinite(near))
    near = 0;
  const std::vector<Candidate> candidates = candidates_within(points, near);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (near == 0)
    for (const Candidate& c : candidates)
      pairs.emplace_back(c.a, c.b);
  else
  {
    std::vector<std::size_t> firsts;
    for (const Candidate& c : candidates)
      firsts.push_back(c.a);
    const std::vector<double> spacings = local_spacings(points, firsts, guessed_spacing);
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].distance * near <= widening * duplicate_share * spacings[i])
        pairs.emplace_back(candidates[i].a, candidates[i].b);
  }
  if (pairs.empty())
    return 0;
  return merge_groups(points, pairs);
}
