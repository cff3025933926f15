#include "run/reconstruct.h"

#include "points/checks.h"
#include "surface/colour.h"
#include "points/duplicates.h"
#include "surface/fit.h"
#include "surface/mesh.h"
#include "surface/mesh_quality.h"
#include "core/messages.h"
#include "points/normals.h"
#include "points/scan_kind.h"
#include "points/outliers.h"
#include "points/thin.h"



namespace {

constexpr double stalled_merge_widening = 2;

// The estimated normals, and the line that says which rule turned them.
PointList normals_stage(PointList points, Settings& settings, const std::string& reason,
                        const std::string& name, Progress& progress)
{
  progress.begin("normals", "estimating normals");
  Estimated_normals estimated = estimate_normals(std::move(points), settings.neighbours,
                                                 settings.facing, name);
  std::string said = reason.empty() ? "" : reason + ", ";
  // Seen from about one place, a scan from inside keeps no facet surely
  // facing away from there in an open mesh: it was never seen.
  if (settings.facing.kind == Facing::inward && estimated.seen_from)
  {
    const Point& at = *estimated.seen_from;
    settings.seen_from = std::array<double, 3>{at.x(), at.y(), at.z()};
    said += seen_from_reason(at) + ", ";
  }
  progress.end(said + (estimated.parts == 1 ? "done"
                                            : "oriented in " + std::to_string(estimated.parts) +
                                                  " separate parts"));
  return std::move(estimated.points);
}

// The function fitted to the points, once more with the nearest pairs
// merged where the solve stalls.
Fitted_function fit_stage(PointList& points, std::size_t scanned, const std::string& name, Progress& progress)
{
  try
  {
    return fit_function(points, scanned, name, progress);
  }
  catch (const Solve_stalled&)
  {
    // A few configurations of points leave the library's system with no
    // solution, whatever their normals (about 2 in 1,000 random samples of
    // a 3,000-point sphere); with the nearest pairs merged too, as copies
    // are but at `stalled_merge_widening` times the distance, they solve.
    // Where that merges nothing, or the normals are at fault, the line
    // stands.
    if (merge_duplicates(points, stalled_merge_widening) == 0)
      throw;
    return fit_function(points, scanned, name, progress);
  }
}

// The points thinned to as many as the mesh can show, and the spacing the
// mesh is bounded in: the scan's, or, thinned far unevenly, the kept points'.
FT thin_stage(PointList& points, FT spacing, const Settings& settings, Progress& progress)
{
  const std::size_t scanned = points.size();
  const std::size_t fitted_count = fitted_point_count(scanned, settings);
  if (fitted_count >= scanned)
    return spacing;
  progress.begin("thin", "thinning the points");
  points = thin_points(std::move(points), fitted_count, spacing);
  points.shrink_to_fit();
  std::string kept = std::to_string(points.size()) + " of " + std::to_string(scanned) + " points kept";
  FT mesh_spacing = spacing;
  if (const std::optional<FT> thinned = spacing_of_uneven_thinning(points, scanned, spacing, settings))
  {
    mesh_spacing = *thinned;
    kept += ", meshed at their spacing, " + two_digits(*thinned) + " (the scan's, " +
            two_digits(spacing) + ", is set by its densest parts)";
  }
  progress.end(kept);
  return mesh_spacing;
}

} // namespace

Reconstruction reconstruct(Scan scan, const Settings& given, const std::string& name,
                           Progress& progress)
{
  PointList& points = scan.points;
  // Positions only, and no option to say how they were scanned: the points
  // may tell so themselves (scan_kind.h); anything else is refused with the
  // options named.
  const Facing_rule rule = facing_rule(points, has_normals(points), given);
  Settings settings = given;
  settings.estimate_normals = rule.estimate;
  settings.facing = rule.facing;
  // The checks that need no normals come first, so that a refusal comes
  // before the estimate rather than after it.
  if (!settings.estimate_normals)
    require_normals(points, name);

  Clean_measures clean;
  if (settings.remove_outliers)
  {
    progress.begin("outliers", "removing outliers");
    const std::size_t removed = remove_outliers(points, &clean);
    progress.end(std::to_string(removed) + " points off the surface removed");
  }

  progress.begin("check", "checking the points");
  const FT measured = check_positions(points, name, std::move(clean));
  const FT spacing = settings.spacing > 0 ? FT(settings.spacing) : measured;
  progress.end();

  if (settings.estimate_normals)
    points = normals_stage(std::move(points), settings, rule.reason, name, progress);
  check_normals(points, name);

  // The checks have passed on every point; the function need only be
  // fitted to as many as the mesh can show. The mesh's spacing stays the
  // whole scan's, so that the facet bounds mean what they do on any scan,
  // unless thinning shows that spacing to be only its densest parts'.
  const std::size_t scanned = points.size();
  FT mesh_spacing = thin_stage(points, spacing, settings, progress);

  progress.begin("fit", "fitting the implicit function");
  const Fitted_function fitted = fit_stage(points, scanned, name, progress);
  progress.end("to " + std::to_string(points.size()) + " points");

  progress.begin("mesh", "meshing its surface");
  Reconstruction made;
  try
  {
    made.mesh = mesh_surface(fitted, points, mesh_spacing, settings, progress);
  }
  catch (const Reached_too_few& failed)
  {
    const std::optional<FT> again = spacing_to_mesh_again(settings, mesh_spacing, failed.fitted_spacing);
    if (!again)
      throw;
    progress.note(meshed_again_note(settings, failed.reached, mesh_spacing, *again));
    mesh_spacing = *again;
    made.mesh = mesh_surface(fitted, points, mesh_spacing, settings, progress);
  }
  progress.end(std::to_string(made.mesh.size_of_vertices()) + " vertices");
  made.spacing = mesh_spacing;

  if (scan.coloured)
  {
    progress.begin("colour", "colouring the mesh");
    made.colours = colour_vertices(made.mesh, points, mesh_spacing);
    progress.end();
  }
  return made;
}

std::string summary_line(const Mesh_measures& measures, const Settings& settings)
{
  return std::to_string(measures.vertices) + " vertices, " + std::to_string(measures.faces) +
         " faces, smallest angle " + with_decimals(measures.smallest_angle, 1) + ", " +
         std::to_string(measures.boundary_edges) + " boundary edges, " +
         std::to_string(measures.parts) + (measures.parts == 1 ? " part" : " parts") + ", seed " +
         std::to_string(settings.seed);
}

std::string summary_of(const Polyhedron& mesh, const Settings& settings)
{
  return summary_line(measure_mesh(mesh), settings);
}
