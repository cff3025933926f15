#include "reconstruct.h"

#include "checks.h"
#include "colour.h"
#include "duplicates.h"
#include "fit.h"
#include "mesh.h"
#include "mesh_quality.h"
#include "messages.h"
#include "normals.h"
#include "outliers.h"
#include "thin.h"



namespace {

constexpr double stalled_merge_widening = 2;

std::vector<Point> positions_of(const PointList& points)
{
  std::vector<Point> positions;
  positions.reserve(points.size());
  for (const Scan_point& p : points)
    positions.push_back(p.position());
  return positions;
}

} // namespace

Reconstruction reconstruct(Scan scan, const Settings& given, const std::string& name,
                           Progress& progress)
{
  PointList& points = scan.points;
  // Positions only, and no option to say how they were scanned: a depth
  // camera's frame and a scanner's station at the origin tell so
  // themselves, and face the origin, as --viewpoint 0,0,0 would turn them;
  // a scan of things on their ground faces up from it, as --up along the
  // ground's normal would; anything else is refused with the options named.
  const bool unoriented = !given.estimate_normals && !has_normals(points);
  const bool depth_frame = unoriented && is_a_depth_frame(points);
  const std::optional<double> station = unoriented && !depth_frame ? station_at_origin(points) : std::nullopt;
  const std::optional<Ground> ground = unoriented && !depth_frame && !station
                                           ? dominant_ground(positions_of(points))
                                           : std::nullopt;
  Settings settings = given;
  if (depth_frame || station)
  {
    settings.estimate_normals = true;
    settings.facing = {Facing::viewpoint, {0, 0, 0}};
  }
  else if (ground)
  {
    settings.estimate_normals = true;
    settings.facing = {Facing::up, {ground->up.x(), ground->up.y(), ground->up.z()}};
  }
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
  {
    progress.begin("normals", "estimating normals");
    Estimated_normals estimated = estimate_normals(std::move(points), settings.neighbours,
                                                   settings.facing, name);
    points = std::move(estimated.points);
    progress.end((depth_frame ? std::string("a depth camera's frame, facing its camera at the origin "
                                            "(as --viewpoint 0,0,0), ")
                  : station   ? station_reason(*station) + ", "
                  : ground    ? ground_reason(*ground) + ", "
                              : std::string()) +
                 (estimated.parts == 1 ? "done"
                                       : "oriented in " + std::to_string(estimated.parts) +
                                             " separate parts"));
  }
  check_normals(points, name);

  // The checks have passed on every point; the function need only be
  // fitted to as many as the mesh can show. The mesh's spacing stays the
  // whole scan's, so that the facet bounds mean what they do on any scan,
  // unless thinning shows that spacing to be only its densest parts'.
  const std::size_t scanned = points.size();
  const std::size_t fitted_count = fitted_point_count(scanned, settings);
  FT mesh_spacing = spacing;
  if (fitted_count < scanned)
  {
    progress.begin("thin", "thinning the points");
    points = thin_points(std::move(points), fitted_count, spacing);
    points.shrink_to_fit();
    std::string kept = std::to_string(points.size()) + " of " + std::to_string(scanned) + " points kept";
    if (const std::optional<FT> thinned = spacing_of_uneven_thinning(points, scanned, spacing, settings))
    {
      mesh_spacing = *thinned;
      kept += ", meshed at their spacing, " + two_digits(*thinned) + " (the scan's, " +
              two_digits(spacing) + ", is set by its densest parts)";
    }
    progress.end(kept);
  }

  progress.begin("fit", "fitting the implicit function");
  const Fitted_function fitted = [&] {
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
  }();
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
