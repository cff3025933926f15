// Thinning a scan denser than its mesh can show to the points the function
// is fitted to.
#pragma once

#include "core/settings.h"
#include "core/types.h"

#include <cstddef>
#include <optional>

// How many points the function is fitted to, of `point_count`: all of them,
// unless the settings ask for a count, or the scan is denser than the mesh
// its facet bounds allow can show (see thin.cpp for the rule). Returns
// `point_count` where nothing is thinned.
std::size_t fitted_point_count(std::size_t point_count, const Settings& settings);

// About `count` points standing for `points`: the points in each cube of a
// grid sized to give that many, replaced by their mean position and mean
// normal, those facing one way apart from those facing the other (the two
// sides of a thin wall). Returns `points` as they are when `count` is not
// below their number. `average_spacing` (the points') sets the first guess
// of the grid.
PointList thin_points(PointList points, std::size_t count, FT average_spacing);

// Thinned evenly, points grow sparser by the root of the share kept. Where
// they came out more than `uneven_thinning` times sparser than that, the
// scan's average spacing is its densest parts' (the rings beside a mobile
// scanner's path: 1.6; a cat drawn 25 times denser in places: 1.2), and a
// mesh bounded in it would follow the function closer than the points it
// is fitted to allow: their own spacing, unless the settings give one.
constexpr double uneven_thinning = 1.4;
std::optional<FT> spacing_of_uneven_thinning(const PointList& thinned, std::size_t scanned,
                                            FT scan_spacing, const Settings& settings);

