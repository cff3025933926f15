// Merging the copies of points that registration and merging leave in a
// scan.
#pragma once

#include "core/types.h"

#include <cstddef>

// Merges the points that share a position, or lie within a hundredth of
// the spacing around them of each other, into the first
// of them, which takes the mean of their normals (of those they have), and
// returns how many went. Copies of one point leave the library's kd-tree without a way to
// split them (its build recurses past the stack) and the refinement without
// an end.
// `widening` widens that distance, as a second fit asks (see reconstruct).
std::size_t merge_duplicates(PointList& points, double widening = 1);
