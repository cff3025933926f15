// The checks the points must pass before the solve, and the spacing that
// sizes the mesh, from one index of each point's nearest neighbours.
#pragma once

#include "neighbours.h"
#include "types.h"

#include <string>
#include <vector>

// The neighbours each point is measured by, as the library's point-set
// functions count them: the point itself comes first, and is not counted.
constexpr unsigned int spacing_neighbours = 6;

// The points around a point that it is judged against.
constexpr unsigned int surrounding_neighbours = 16;

// Each point's distances to its 6 nearest neighbours, the point itself
// counted first at distance 0, as the library's point-set functions count.
struct Neighbour_distances
{
  std::vector<FT> mean;        // mean distance: the point's spacing
  std::vector<FT> mean_square; // mean squared distance: its isolation
};

Neighbour_distances neighbour_distances(const Neighbour_index& index);
Neighbour_distances neighbour_distances(const PointList& points);

// The mean of the points' spacings, bit for bit what the library's
// compute_average_spacing gives with 6 neighbours.
FT average_spacing(const Neighbour_distances& distances);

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

// The same, judged only among the points near `places`, within a few of
// their neighbourhoods: where points were just removed, and their
// neighbours' verdicts may have changed. Elsewhere nothing changed, and no
// point is found.
Isolated_points isolated_points_near(const PointList& points, const std::vector<Point>& places);

// Merges the points that share a position, or lie within a twentieth of
// the spacing their size and count suggest of each other, into the first
// of them, which takes the mean of their normals (of those they have), and
// returns how many went. Copies of one point leave the library's kd-tree without a way to
// split them (its build recurses past the stack) and the refinement without
// an end.
std::size_t merge_duplicates(PointList& points);

// The checks that need no normals, run before any are estimated. Throws
// Run_error, naming `name`, when the library cannot reconstruct from the
// points: they span no volume, have a size its arithmetic cannot hold, are
// too few, or include points off the surface or stray far from the rest,
// which the function would wrap in blobs of their own. Returns the average
// spacing.
FT check_positions(const PointList& points, const std::string& name);

// Throws Run_error when no point has a normal.
void check_no_normals(const PointList& points, const std::string& name);

// Throws Run_error when the normals are missing, vanishingly short, or one
// drowns out the rest.
void check_normals(const PointList& points, const std::string& name);

// Every check, on points with normals; returns the average spacing.
FT check_points(const PointList& points, const std::string& name);
