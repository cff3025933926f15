#include "sampled_function.h"

#include "neighbours.h"

#include <algorithm>
#include <cmath>

namespace {

// A block's key: its three indices, each below 2^21 (a grid two million
// blocks long along each axis).
constexpr long key_bits = 21;
constexpr long key_span = 1L << key_bits;

std::uint64_t key_of(long x, long y, long z)
{
  return std::uint64_t(x) | (std::uint64_t(y) << key_bits) | (std::uint64_t(z) << (2 * key_bits));
}

// A distance this much beyond the reach, measured from a corner a few cells
// back along a row, leaves the next corners beyond it without a search of
// their own; the share covers the sums' rounding.
constexpr double rounding_share = 1e-9;
constexpr double cut_margin = 2;

// The blocks that hold a point, and those within `cells` blocks of them,
// sorted by key.
std::vector<std::uint64_t> blocks_near_points(const PointList& points, const Point& origin,
                                              FT block_side, long around)
{
  std::vector<std::uint64_t> holding;
  holding.reserve(points.size());
  for (const Point_with_normal& p : points)
    holding.push_back(key_of(long((p.x() - origin.x()) / block_side),
                             long((p.y() - origin.y()) / block_side),
                             long((p.z() - origin.z()) / block_side)));
  std::sort(holding.begin(), holding.end());
  holding.erase(std::unique(holding.begin(), holding.end()), holding.end());
  std::vector<std::uint64_t> near;
  const std::uint64_t mask = key_span - 1;
  for (const std::uint64_t key : holding)
  {
    const long x = long(key & mask), y = long((key >> key_bits) & mask), z = long(key >> (2 * key_bits));
    for (long dx = -around; dx <= around; ++dx)
      for (long dy = -around; dy <= around; ++dy)
        for (long dz = -around; dz <= around; ++dz)
          near.push_back(key_of(x + dx, y + dy, z + dz));
  }
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
  return near;
}

} // namespace

Sampled_function::Sampled_function(const Function_near_points& function,
                                   const Point_proximity& proximity, FT average_spacing,
                                   const Sampling_options& options)
{
  auto grid = std::make_shared<Grid>();
  grid->cell = options.cell * average_spacing;
  grid->reach = function.reach();
  grid->block = options.block;
  const long side = grid->block + 1;
  grid->corners_per_block = std::size_t(side * side * side);
  const FT block_side = grid->cell * FT(grid->block);
  const PointList& points = proximity.points();
  // A block of margin on every side, so that no index below the points'
  // blocks is negative.
  const long around = long(std::ceil((grid->reach + (cut_margin + 2) * grid->cell) / block_side));
  CGAL::Bbox_3 box;
  for (const Point_with_normal& p : points)
    box += p.position().bbox();
  const FT margin = FT(around + 1) * block_side;
  grid->origin = Point(box.xmin() - margin, box.ymin() - margin, box.zmin() - margin);
  std::vector<std::uint64_t> candidates = blocks_near_points(points, grid->origin, block_side, around);
  // A block is kept where a corner of one of its cells may lie within reach.
  const std::uint64_t mask = key_span - 1;
  const auto corner_of = [&](std::uint64_t key, long i, long j, long k) {
    const long x = long(key & mask) * grid->block + i, y = long((key >> key_bits) & mask) * grid->block + j,
               z = long(key >> (2 * key_bits)) * grid->block + k;
    return Point(grid->origin.x() + FT(x) * grid->cell, grid->origin.y() + FT(y) * grid->cell,
                 grid->origin.z() + FT(z) * grid->cell);
  };
  // Corners this far from the cut are decided by a bound on their distance:
  // no cell holds one of them and a corner on the cut's other side.
  const FT beyond = grid->reach + cut_margin * grid->cell, within = grid->reach - cut_margin * grid->cell;
  const FT slope = function.slope();
  const FT half_diagonal = std::sqrt(FT(3)) * block_side / 2;
  std::vector<unsigned char> kept(candidates.size(), 0);
  in_parallel(candidates.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b)
    {
      const long middle = grid->block / 2;
      const Point centre = corner_of(candidates[b], middle, middle, middle);
      kept[b] = proximity.nearest_distance(centre) < beyond + half_diagonal;
    }
  });
  std::vector<std::uint64_t> blocks;
  for (std::size_t b = 0; b < candidates.size(); ++b)
    if (kept[b])
      blocks.push_back(candidates[b]);
  grid->values.assign(blocks.size() * grid->corners_per_block, FT(1));
  std::vector<std::size_t> exact(blocks.size(), 0);
  in_parallel(blocks.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b)
    {
      FT* values = &grid->values[b * grid->corners_per_block];
      for (long i = 0; i < side; ++i)
        for (long j = 0; j < side; ++j)
        {
          // Along a row, a corner whose distance was measured bounds the
          // next ones': each lies one cell nearer or farther at most.
          FT measured = 0;
          long since = -1;
          for (long k = 0; k < side; ++k)
          {
            FT& value = values[(i * side + j) * side + k];
            const FT moved = FT(k - since) * grid->cell * (1 + rounding_share);
            if (since >= 0 && measured - moved > beyond)
            {
              value = measured - moved - grid->reach;
              continue;
            }
            const Point corner = corner_of(blocks[b], i, j, k);
            FT distance = measured + moved;
            if (!(since >= 0 && distance < within))
            {
              distance = measured = proximity.nearest_distance(corner);
              since = k;
            }
            const FT cut = distance - grid->reach;
            if (!(cut < 0))
            {
              value = cut;
              continue;
            }
            value = std::max(function.within_reach(corner) / slope, cut);
            ++exact[b];
          }
        }
    }
  });
  for (std::size_t b = 0; b < blocks.size(); ++b)
  {
    grid->block_at.emplace(blocks[b], b * grid->corners_per_block);
    grid->exact_corners += exact[b];
  }
  grid_ = std::move(grid);
}

FT Sampled_function::operator()(const Point& p) const
{
  const Grid& grid = *grid_;
  const FT x = (p.x() - grid.origin.x()) / grid.cell, y = (p.y() - grid.origin.y()) / grid.cell,
           z = (p.z() - grid.origin.z()) / grid.cell;
  const FT limit = FT(key_span * grid.block);
  if (!(x >= 0 && y >= 0 && z >= 0 && x < limit && y < limit && z < limit))
    return 1;
  const long cx = long(x), cy = long(y), cz = long(z);
  const auto found = grid.block_at.find(key_of(cx / grid.block, cy / grid.block, cz / grid.block));
  if (found == grid.block_at.end())
    return 1;
  const long side = grid.block + 1;
  const long i = cx % grid.block, j = cy % grid.block, k = cz % grid.block;
  const FT* at = &grid.values[found->second + std::size_t((i * side + j) * side + k)];
  const FT fx = x - FT(cx), fy = y - FT(cy), fz = z - FT(cz);
  // The corners along z lie next to each other, along y a row apart, along
  // x a plane apart.
  const long row = side, plane = side * side;
  const auto along_z = [&](const FT* c) { return c[0] + fz * (c[1] - c[0]); };
  const FT y0 = along_z(at) + fy * (along_z(at + row) - along_z(at));
  const FT y1 = along_z(at + plane) + fy * (along_z(at + plane + row) - along_z(at + plane));
  return y0 + fx * (y1 - y0);
}
