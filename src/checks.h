// The checks the points must pass before the solve, and the spacing that
// sizes the mesh, both from one search of each point's nearest neighbours.
#pragma once

#include "types.h"

#include <string>
#include <vector>

// The neighbours each point is measured by, as the library's point-set
// functions count them: the point itself comes first, and is not counted.
constexpr unsigned int spacing_neighbours = 6;

// Each point's distances to its 6 nearest neighbours, the point itself
// counted first at distance 0, as the library's point-set functions count.
struct Neighbour_distances
{
  std::vector<FT> mean;        // mean distance: the point's spacing
  std::vector<FT> mean_square; // mean squared distance: its isolation
};

Neighbour_distances neighbour_distances(const PointList& points);

// The mean of the points' spacings, bit for bit what the library's
// compute_average_spacing gives with 6 neighbours.
FT average_spacing(const Neighbour_distances& distances);

// The distance from its nearest neighbours (the root of their mean squared
// distance, as the library's remove_outliers measures it) beyond which a
// point lies off the surface: a few bulk spacings, the spacing of all but
// the most isolated one percent of the points.
FT off_surface_distance(const PointList& points, const Neighbour_distances& distances);

// Throws Run_error, naming `name`, when the library cannot reconstruct from
// the points: they span no volume, carry no usable normals, have a size its
// arithmetic cannot hold, include stray points far from the rest, or points
// off the surface, which the function would wrap in blobs of their own.
// Returns the average spacing.
FT check_points(const PointList& points, const std::string& name);
