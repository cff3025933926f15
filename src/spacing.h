// Each point's spacing: how far its nearest neighbours lie, the unit the
// facet bounds are stated in and the checks judge by.
#pragma once

#include "neighbours.h"
#include "types.h"

#include <cstdint>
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
