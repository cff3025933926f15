// Finding the points off the surface, stray or apart from the rest, which
// the checks refuse and --remove-outliers drops.
#pragma once

#include "core/types.h"
#include "points/spacing.h"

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

Isolated_points isolated_points(const PointList& points);

// The same, numbered as `index` numbers the points, where their distances
// and `surrounding` points (see neighbour_distances) are measured already.
Isolated_points isolated_points(const Neighbour_search& index, const Neighbour_distances& distances,
                                std::vector<std::uint32_t> surrounding);

// Removes the points that isolated_points finds, in rounds until it finds
// none: a point can be left isolated by the removal of its neighbours.
// Returns how many it removed.
std::size_t remove_outliers(PointList& points);
