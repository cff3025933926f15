// Meshing the fitted function's zero set by Delaunay refinement.
#pragma once

#include "fit.h"
#include "progress.h"
#include "settings.h"

#include <CGAL/Polyhedron_3.h>

typedef CGAL::Polyhedron_3<Kernel, CGAL::Polyhedron_items_3, CGAL::HalfedgeDS_default> Polyhedron;

// The facets meet the settings' angle bound, and their size and distance
// bounds in units of `average_spacing`. Throws Run_error when the mesh grows
// past twice the points (at least 100,000 vertices), and, with no line of its
// own, when the mesher finds no point of the surface. Small holes the
// refinement leaves in a closed surface are closed. A mesh of vertices
// without facets comes back empty.
Polyhedron mesh_surface(const Fitted_function& fitted, FT average_spacing, const Settings& settings,
                        Progress& progress);
