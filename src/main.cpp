// surfrecon: reconstructs a triangulated surface from oriented points.
//
// The run: read the points (merging copies), drop outliers where asked,
// check them, estimate normals where asked, thin a dense scan, fit a Poisson
// implicit function, mesh its zero set by Delaunay refinement, write the
// mesh. Status 0 once the
// mesh file is written, 1 on any failure, with one line of ours on standard
// error; 2 for a command line that cannot be used.

#include "checks.h"
#include "fit.h"
#include "mesh.h"
#include "mesh_quality.h"
#include "messages.h"
#include "normals.h"
#include "options.h"
#include "outliers.h"
#include "progress.h"
#include "read.h"
#include "thin.h"
#include "write.h"

#include <CGAL/exceptions.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>

namespace {

std::string one_decimal(double value)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

int run(const Settings& settings)
{
  Progress progress(settings.feedback);
  try
  {
    // Made first, so that an output that cannot be written is refused
    // before any work.
    Mesh_file mesh_file(settings.output, settings.input);

    progress.begin("read", "reading " + printable(settings.input));
    Scan scan = read_points(settings.input);
    PointList& points = scan.points;
    const std::size_t read_count = points.size();
    const std::size_t merged = merge_duplicates(points);
    progress.end(std::to_string(read_count) + " points" +
                 (merged == 0 ? "" : ", " + std::to_string(merged) + " repeated ones merged"));

    // The checks that need no normals come first, so that a refusal comes
    // before the estimate rather than after it.
    if (!settings.estimate_normals)
      check_no_normals(points, settings.input);

    if (settings.remove_outliers)
    {
      progress.begin("outliers", "removing outliers");
      const std::size_t removed = remove_outliers(points);
      progress.end(std::to_string(removed) + " points off the surface removed");
    }

    progress.begin("check", "checking the points");
    const FT spacing = check_positions(points, settings.input);
    progress.end();

    if (settings.estimate_normals)
    {
      progress.begin("normals", "estimating normals");
      Estimated_normals estimated = estimate_normals(std::move(points), settings.neighbours,
                                                     settings.facing, settings.input);
      points = std::move(estimated.points);
      progress.end(estimated.parts == 1 ? "done"
                                        : "oriented in " + std::to_string(estimated.parts) +
                                              " separate parts");
    }
    check_normals(points, settings.input);

    // The checks have passed on every point; the function need only be
    // fitted to as many as the mesh can show. The spacing stays the whole
    // scan's, so that the facet bounds mean what they do on any scan.
    const std::size_t scanned = points.size();
    const std::size_t fitted_count = fitted_point_count(scanned, settings);
    if (fitted_count < scanned)
    {
      progress.begin("thin", "thinning the points");
      points = thin_points(std::move(points), fitted_count, spacing);
      points.shrink_to_fit();
      progress.end(std::to_string(points.size()) + " of " + std::to_string(scanned) + " points kept");
    }

    progress.begin("fit", "fitting the implicit function");
    const Fitted_function fitted = fit_function(points, scanned, settings.input, progress);
    progress.end("to " + std::to_string(points.size()) + " points");

    progress.begin("mesh", "meshing its surface");
    const Polyhedron mesh = mesh_surface(fitted, points, spacing, settings, progress);
    progress.end(std::to_string(mesh.size_of_vertices()) + " vertices");

    progress.begin("write", "writing " + printable(settings.output));
    mesh_file.write(mesh);
    progress.end();

    const std::size_t parts = count_parts(mesh);
    progress.summarise(std::to_string(mesh.size_of_vertices()) + " vertices, " +
                       std::to_string(mesh.size_of_facets()) + " faces, smallest angle " +
                       one_decimal(smallest_angle(mesh)) + ", " +
                       std::to_string(boundary_edges(mesh)) + " boundary edges, " +
                       std::to_string(parts) + (parts == 1 ? " part" : " parts"));
    return 0;
  }
  catch (const Run_error& error)
  {
    // Names from the command line and the file may hold control characters:
    // the line stays one line.
    progress.abandon();
    if (*error.what())
      std::cerr << printable(error.what()) << std::endl;
  }
  catch (const CGAL::Failure_exception& error)
  {
    // The library reports its own precondition and assertion failures as
    // exceptions; the first line of the message names the kind of failure.
    progress.abandon();
    const std::string message = error.what();
    std::cerr << "Error: reconstruction of " << printable(settings.input)
              << " failed: " << printable(message.substr(0, message.find('\n'))) << std::endl;
  }
  catch (const std::filesystem::filesystem_error& error)
  {
    // A path the system refuses outright (a component over 255 bytes, say).
    progress.abandon();
    std::cerr << "Error: cannot use path " << printable(error.path1().string()) << ": "
              << error.code().message() << std::endl;
  }
  catch (const std::bad_alloc&)
  {
    progress.abandon();
    std::cerr << "Error: out of memory while reconstructing " << printable(settings.input)
              << std::endl;
  }
  catch (const std::exception& error)
  {
    // A failure no stage foresaw still ends in one line, not an abort.
    progress.abandon();
    std::cerr << "Error: reconstruction of " << printable(settings.input)
              << " failed: " << printable(error.what()) << std::endl;
  }
  return 1;
}

} // namespace

int main(int argc, char** argv)
{
  const Parsed_command_line command_line = parse_command_line(argc, argv);
  if (command_line.exit_status)
    return *command_line.exit_status;
  return run(command_line.settings);
}
