// Each point's spacing: how far its nearest neighbours lie, the unit the
// facet bounds are stated in and the checks judge by.
#pragma once

#include "core/types.h"
#include "points/neighbours.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

// The neighbours each point is measured by, as the library's point-set
// functions count them: the point itself comes first, and is not counted.
constexpr unsigned int spacing_neighbours = 6;

// The points around a point that it is judged against.
constexpr unsigned int surrounding_neighbours = 16;

// Each point's distances to its 6 nearest neighbours, the point itself
// counted first at distance 0, as the library's point-set functions count,
// in the numbering of the index measured.
struct Neighbour_distances
{
  std::vector<FT> mean;        // mean distance: the point's spacing
  std::vector<FT> mean_square; // mean squared distance: its isolation
};

// A point lies off the surface where its distance from its nearest
// neighbours (root mean square) is more than this many times that of the
// points around it; and two points are of one surface where they lie no
// farther apart than that of either.
constexpr double off_surface_ratio = 4;

inline bool linked(const Neighbour_distances& distances, std::size_t a, FT squared_distance, std::size_t b)
{
  return squared_distance <= CGAL::square(off_surface_ratio) *
                                 std::max(distances.mean_square[a], distances.mean_square[b]);
}

// Where `around` is given, it also gets the numbers of the points around
// each point (itself left out, `size()` where the set has fewer),
// `surrounding_neighbours` for each: one search serves both.
Neighbour_distances neighbour_distances(const Neighbour_search& index,
                                        std::vector<std::uint32_t>* around = nullptr);
Neighbour_distances neighbour_distances(const PointList& points);

// The mean of the points' spacings, bit for bit what the library's
// compute_average_spacing gives with 6 neighbours: measured in the set's
// order, or in Hilbert order by `index` and summed in the set's.
FT average_spacing(const Neighbour_distances& distances);
FT average_spacing(const Neighbour_distances& distances, const Hilbert_index& index);

// How much sparser than the average each separate part of the points is:
// objects apart from each other (no point of one near a point of another,
// as a point off the surface is not near its neighbours), each sampled at
// a density of its own. The facet bounds, in average spacings, are of each
// such part's own average spacing where it is sparser than the whole's by
// more than `sparser`, so that a sparse object beside a dense one is meshed
// at its own density, not ten times finer than its points; elsewhere, and
// never finer, they are the whole's.
class Part_scale
{
public:
  static constexpr double sparser = 1.5;
  // Parts of fewer points are no object of their own: their spacing is
  // left to the whole's.
  static constexpr std::size_t fewest_points = 50;

  // None where no part is that much sparser: the bounds are the whole's
  // everywhere. `distances` are the points' as `index` numbers them;
  // `index` must outlive it.
  static std::optional<Part_scale> of(const Neighbour_index& index, const Neighbour_distances& distances);

  // The factor the bounds take at `place`: that of the part of the point
  // nearest it, at least 1.
  FT at(const Point& place) const { return scale_[part_[index_->nearest(place).index]]; }

private:
  const Neighbour_index* index_ = nullptr;
  std::vector<std::uint32_t> part_; // by point
  std::vector<FT> scale_;           // by part
};
