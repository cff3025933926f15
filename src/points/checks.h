// The checks the points must pass before the solve, and the spacing that
// sizes the mesh.
#pragma once

#include "points/outliers.h"
#include "core/types.h"

#include <string>

// The checks that need no normals, run before any are estimated. Throws
// Run_error, naming `name`, when the library cannot reconstruct from the
// points: they span no volume, have a size its arithmetic cannot hold, are
// too few, or include points off the surface or stray far from the rest,
// which the function would wrap in blobs of their own. Returns the average
// spacing.
// `clean`, where the removal of outliers left it, holds what these points
// measured when no point was found isolated among them: the checks take
// it, rather than measure them again, and know that none is.
FT check_positions(const PointList& points, const std::string& name, Clean_measures clean = {});

// Whether any point has a normal.
bool has_normals(const PointList& points);

// Throws Run_error, naming the options that estimate them, when no point
// has a normal.
void require_normals(const PointList& points, const std::string& name);

// Throws Run_error when the normals are missing, vanishingly short, or one
// drowns out the rest.
void check_normals(const PointList& points, const std::string& name);

// Every check, on points with normals; returns the average spacing.
FT check_points(const PointList& points, const std::string& name);
