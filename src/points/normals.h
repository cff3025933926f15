// Normals for points that come without them (or with ones not to be
// trusted): estimated from each point's neighbours and oriented consistently.
#pragma once

#include "core/settings.h"
#include "points/directions.h"
#include "core/types.h"

#include <optional>
#include <string>
#include <vector>

struct Estimated_normals
{
  PointList points;  // all of them: none is dropped for want of an oriented neighbour
  std::size_t parts; // connected parts of the neighbour graph, each oriented on its own
  // Facing into the space: where the sensor likely stood, when nearly all
  // the sure normals face it, so that the scan was seen from about there.
  std::optional<Point> seen_from;
};

// Fits a quadric to each point and its `neighbours` nearest and takes its
// normal. The normals are then oriented along a spanning tree of the
// neighbour graph, in each connected part from its own start, as `facing`
// says: towards a viewpoint, towards the sky, or out of each part (into it,
// for a scan made from inside). Throws
// Run_error, naming `name`, when there are too few points for the fit.
Estimated_normals estimate_normals(PointList points, unsigned int neighbours,
                                   const Facing& facing, const std::string& name);

