// Dropping the points that lie off the surface, on request.
#pragma once

#include "types.h"

// Removes, with the library's remove_outliers, the points whose nearest
// neighbours lie farther than the checks allow (see off_surface_distance),
// and returns how many it removed.
std::size_t remove_outliers(PointList& points);
