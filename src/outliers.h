// Dropping the points the checks would refuse as off the surface or stray,
// on request.
#pragma once

#include "types.h"

// Removes the points that isolated_points (checks.h) finds, in rounds until
// it finds none: a point can be left isolated by the removal of its
// neighbours. Returns how many it removed.
std::size_t remove_outliers(PointList& points);
