#include "run/reconstruct.h"

#include "core/messages.h"
#include "points/checks.h"
#include "points/duplicates.h"
#include "points/normals.h"
#include "points/outliers.h"
#include "points/thin.h"
#include "surface/colour.h"
#include "surface/fit.h"
#include "surface/mesh.h"
#include "surface/mesh_quality.h"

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

// Positions only, and no option to say how they were scanned: a depth
// camera's frame and a scanner's station at the origin tell so themselves,
// and face the origin, as --viewpoint 0,0,0 would turn them; a scan of
// things on their ground faces up from it, as --up along the ground's
// normal would; anything else is refused with the options named.
struct Scan_kind
{
  bool depth_frame = false;
  std::optional<double> station;
  std::optional<Ground> ground;

  // What the estimating line says of it, before how the parts came out.
  std::string reason() const
  {
    return depth_frame ? std::string("a depth camera's frame, facing its camera at the origin "
                                     "(as --viewpoint 0,0,0), ")
           : station   ? station_reason(*station) + ", "
           : ground    ? ground_reason(*ground) + ", "
                       : std::string();
  }
};

Scan_kind kind_of(const PointList& points, const Settings& given)
{
  Scan_kind kind;
  const bool unoriented = !given.estimate_normals && !has_normals(points);
  kind.depth_frame = unoriented && is_a_depth_frame(points);
  kind.station = unoriented && !kind.depth_frame ? station_at_origin(points) : std::nullopt;
  kind.ground = unoriented && !kind.depth_frame && !kind.station ? dominant_ground(positions_of(points))
                                                                 : std::nullopt;
  return kind;
}

// The settings as the kind of scan completes them: normals estimated and
// facing as the kind says.
Settings settings_for(const Settings& given, const Scan_kind& kind)
{
  Settings settings = given;
  if (kind.depth_frame || kind.station)
  {
    settings.estimate_normals = true;
    settings.facing = {Facing::viewpoint, {0, 0, 0}};
  }
  else if (kind.ground)
  {
    settings.estimate_normals = true;
    settings.facing = {Facing::up, {kind.ground->up.x(), kind.ground->up.y(), kind.ground->up.z()}};
  }
  return settings;
}

void estimate_stage(PointList& points, const Settings& settings, const Scan_kind& kind, const std::string& name,
                    Progress& progress)
{
  progress.begin("normals", "estimating normals");
  Estimated_normals estimated = estimate_normals(std::move(points), settings.neighbours, settings.facing, name);
  points = std::move(estimated.points);
  progress.end(kind.reason() + (estimated.parts == 1 ? "done"
                                                     : "oriented in " + std::to_string(estimated.parts) +
                                                           " separate parts"));
}

// The checks have passed on every point; the function need only be fitted
// to as many as the mesh can show. The mesh's spacing stays the whole
// scan's, so that the facet bounds mean what they do on any scan, unless
// thinning shows that spacing to be only its densest parts': the spacing
// the mesh is bounded in.
FT thin_stage(PointList& points, const Settings& settings, FT spacing, Progress& progress)
{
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
  return mesh_spacing;
}

Fitted_function fit_stage(PointList& points, std::size_t scanned, const std::string& name, Progress& progress)
{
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
  return fitted;
}

// The mesh, and the spacing it was bounded in: the one given, or where the
// mesh reaches too few points at it, the fitted points' own.
void mesh_stage(const Fitted_function& fitted, const PointList& points, FT mesh_spacing, const Settings& settings,
                Progress& progress, Reconstruction& made)
{
  progress.begin("mesh", "meshing its surface");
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
}

} // namespace

Reconstruction reconstruct(Scan scan, const Settings& given, const std::string& name,
                           Progress& progress)
{
  PointList& points = scan.points;
  const Scan_kind kind = kind_of(points, given);
  const Settings settings = settings_for(given, kind);
  // The checks that need no normals come first, so that a refusal comes
  // before the estimate rather than after it.
  if (!settings.estimate_normals)
    require_normals(points, name);

  if (settings.remove_outliers)
  {
    progress.begin("outliers", "removing outliers");
    const std::size_t removed = remove_outliers(points);
    progress.end(std::to_string(removed) + " points off the surface removed");
  }

  progress.begin("check", "checking the points");
  const FT measured = check_positions(points, name);
  const FT spacing = settings.spacing > 0 ? FT(settings.spacing) : measured;
  progress.end();

  if (settings.estimate_normals)
    estimate_stage(points, settings, kind, name, progress);
  check_normals(points, name);

  const std::size_t scanned = points.size();
  const FT mesh_spacing = thin_stage(points, settings, spacing, progress);
  const Fitted_function fitted = fit_stage(points, scanned, name, progress);

  Reconstruction made;
  mesh_stage(fitted, points, mesh_spacing, settings, progress, made);

  if (scan.coloured)
  {
    progress.begin("colour", "colouring the mesh");
    made.colours = colour_vertices(made.mesh, points, made.spacing);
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
