// Finding the points off the surface, stray or apart from the rest, which
// the checks refuse and --remove-outliers drops.
#pragma once

#include "points/neighbours.h"
#include "points/spacing.h"
#include "core/types.h"

#include <memory>
#include <vector>

// The points that belong to no sampled surface: those whose nearest
// neighbours lie several times farther from them than the points around
// them lie from theirs, in the order of the set.
struct Isolated_points
{
  std::vector<std::size_t> off_surface; // all of them, the strays included
  std::size_t stray = 0;                // of those, the ones far from the rest
  // Points of small groups apart from the rest: none of them isolated, but
  // the group is, as a point off the surface is from its neighbours.
  std::vector<std::size_t> detached;
  std::vector<std::size_t> detached_group; // for each, a number its group's points share
};

// The index of a set of points and their distances to their neighbours, as
// the search for isolated points measured them, where it found none: what
// the checks that follow would measure again. Empty where it measured
// nothing, or found some.
struct Clean_measures
{
  std::unique_ptr<const Hilbert_index> index;
  Neighbour_distances distances;
};

// The points isolated in `points`; where it finds none, the measures it
// took go to `clean`.
Isolated_points isolated_points(const PointList& points, Clean_measures* clean = nullptr);

// The same, numbered as `index` numbers the points, where their distances
// and `surrounding` points (see neighbour_distances) are measured already.
Isolated_points isolated_points(const Neighbour_search& index, const Neighbour_distances& distances,
                                std::vector<std::uint32_t> surrounding);

// Removes the points that isolated_points finds, in rounds until it finds
// none: a point can be left isolated by the removal of its neighbours.
// Returns how many it removed. Where its last round searched every point
// left, and found none, that round's measures go to `clean`.
std::size_t remove_outliers(PointList& points, Clean_measures* clean = nullptr);
