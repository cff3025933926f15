// Meshing the fitted function's zero set by Delaunay refinement.
#pragma once

#include "surface/fit.h"
#include "surface/mesh_options.h"
#include "core/progress.h"
#include "core/settings.h"

#include <optional>

// The facets meet the settings' angle bound, and their size and distance
// bounds in units of `average_spacing`. Where the points enclose a volume
// the mesh is the function's closed zero set; small holes the refinement
// leaves in it are closed. Where they do not, it is the function near the
// points, cut back to them (see open_surface.h). Separate parts of the
// points each get their part of the mesh, facing the way their own normals
// say. Throws Run_error when the mesh grows past twice the points (at least
// 100,000 vertices; an open one past 10,000), stops making progress, comes
// out without a facet; Reached_too_few when it reaches less than half of the
// points. Each path's domain, and the open one's trim, is `options`'.
Polyhedron mesh_surface(const Fitted_function& fitted, const PointList& points, FT average_spacing,
                        const Settings& settings, Progress& progress,
                        const Mesh_options& options = default_mesh_options);

// A mesh that reaches too few of the scan's points is meshed again at the
// spacing of the points the function was fitted to, where thinning left
// them more than `coarser_fit` times sparser than the whole scan and the
// user gave no spacing: that spacing, or none.
constexpr double coarser_fit = 2;
std::optional<FT> spacing_to_mesh_again(const Settings& settings, FT scan_spacing, FT fitted_spacing);

// What the run says when it does.
std::string meshed_again_note(const Settings& settings, double reached, FT scan_spacing,
                              FT fitted_spacing);

// A mesh that reaches less than half of the points: how much it reached,
// and the average spacing of the points it was fitted to.
struct Reached_too_few : Run_error
{
  Reached_too_few(const Settings& settings, double reached, FT fitted_spacing);
  double reached;
  FT fitted_spacing;
};

// The mesh's connected pieces: one for each object, each piece of an open
// scan.
std::size_t count_parts(const Polyhedron& mesh);

// What the closing summary and the viewer's panel tell of a mesh.
struct Mesh_measures
{
  std::size_t vertices = 0;
  std::size_t faces = 0;
  double smallest_angle = 180; // degrees, over every facet's corners
  std::size_t boundary_edges = 0;
  std::size_t parts = 0;
  double area = 0;
};
Mesh_measures measure_mesh(const Polyhedron& mesh);
