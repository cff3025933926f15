// surfrecon: reconstructs a triangulated surface from oriented points.
//
// The run: read the points, check them, fit a Poisson implicit function,
// mesh its zero set by Delaunay refinement, write the mesh. Status 0 once the
// mesh file is written, 1 on any failure, with one line of ours on standard
// error; 2 for a command line that cannot be used.

#include "checks.h"
#include "fit.h"
#include "mesh.h"
#include "mesh_quality.h"
#include "normals.h"
#include "options.h"
#include "outliers.h"
#include "progress.h"
#include "read.h"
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
    check_output(settings.output, settings.input);

    progress.begin("read", "reading " + settings.input);
    PointList points = read_points(settings.input);
    progress.end(std::to_string(points.size()) + " points");

    if (settings.estimate_normals)
    {
      progress.begin("normals", "estimating normals");
      Estimated_normals estimated = estimate_normals(std::move(points), settings.neighbours,
                                                     settings.input);
      points = std::move(estimated.points);
      progress.end(estimated.left_out == 0
                       ? "done"
                       : std::to_string(estimated.left_out) +
                             " points left out, which no oriented neighbour reached");
    }

    if (settings.remove_outliers)
    {
      progress.begin("outliers", "removing outliers");
      const std::size_t removed = remove_outliers(points);
      progress.end(std::to_string(removed) + " points off the surface removed");
    }

    progress.begin("check", "checking the points");
    const FT average_spacing = check_points(points, settings.input);
    progress.end();

    progress.begin("fit", "fitting the implicit function");
    const Fitted_function fitted = fit_function(points, settings.input);
    progress.end();

    progress.begin("mesh", "meshing its surface");
    const Polyhedron mesh = mesh_surface(fitted, points, average_spacing, settings, progress);
    progress.end(std::to_string(mesh.size_of_vertices()) + " vertices");

    progress.begin("write", "writing " + settings.output);
    write_mesh(mesh, settings.output);
    progress.end();

    progress.summarise(std::to_string(mesh.size_of_vertices()) + " vertices, " +
                       std::to_string(mesh.size_of_facets()) + " faces, smallest angle " +
                       one_decimal(smallest_angle(mesh)) + ", " +
                       std::to_string(boundary_edges(mesh)) + " boundary edges");
    return 0;
  }
  catch (const Run_error& error)
  {
    progress.abandon();
    if (*error.what())
      std::cerr << error.what() << std::endl;
  }
  catch (const CGAL::Failure_exception& error)
  {
    // The library reports its own precondition and assertion failures as
    // exceptions; the first line of the message names the kind of failure.
    progress.abandon();
    const std::string message = error.what();
    std::cerr << "Error: reconstruction failed: " << message.substr(0, message.find('\n'))
              << std::endl;
  }
  catch (const std::filesystem::filesystem_error& error)
  {
    // A path the system refuses outright (a component over 255 bytes, say).
    progress.abandon();
    std::cerr << "Error: cannot use path " << error.path1().string() << ": "
              << error.code().message() << std::endl;
  }
  catch (const std::bad_alloc& error)
  {
    progress.abandon();
    std::cerr << "Error: reconstruction failed: " << error.what() << std::endl;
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
