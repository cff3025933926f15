// Normals for points that come without them (or with ones not to be
// trusted): estimated from each point's neighbours and oriented consistently.
#pragma once

#include "types.h"

#include <string>

struct Estimated_normals
{
  PointList points;      // every point the orientation reached
  std::size_t left_out;  // points no oriented neighbour reached, dropped
};

// Fits a quadric to each point and its `neighbours` nearest, takes its
// normal, and orients them all along a spanning tree of the neighbour graph,
// outwards from the topmost point. Throws Run_error, naming `name`, when there
// are too few points for the fit.
Estimated_normals estimate_normals(PointList points, unsigned int neighbours,
                                   const std::string& name);
