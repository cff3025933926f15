// surfrecon: reconstructs a triangulated surface from oriented points.
//
// The run: read the points (merging copies), reconstruct (reconstruct.h:
// drop outliers where asked, check them, estimate normals where asked, thin
// a dense scan, fit a Poisson implicit function, mesh its zero set by
// Delaunay refinement, colour it), write the mesh. Status 0 once the mesh
// file is written, 1 on any failure, with one line of ours on standard
// error; 2 for a command line that cannot be used.

#include "core/messages.h"
#include "core/processors.h"
#include "core/progress.h"
#include "io/read.h"
#include "io/write.h"
#include "points/duplicates.h"
#include "core/failure.h"
#include "run/options.h"
#include "run/reconstruct.h"
#include "run/view.h"

#include <iostream>

namespace {

// The line of the failure being handled, after the stage's open line.
void say_failure(Progress& progress, const Settings& settings)
{
  progress.abandon();
  const std::string line = failure_line(std::current_exception(), settings.input);
  if (!line.empty())
    std::cerr << line << std::endl;
}

// surfrecon view: the page of a mesh file, and the page drawn.
int view(const Settings& settings)
{
  Progress progress(settings.feedback);
  try
  {
    view_mesh(settings, progress);
    return 0;
  }
  catch (...)
  {
    say_failure(progress, settings);
  }
  return 1;
}

int run(const Settings& settings)
{
  const Thread_limit thread_limit(settings.threads);
  Progress progress(settings.feedback);
  try
  {
    // Made first, so that an output that cannot be written is refused
    // before any work; the page is made once the mesh is in place.
    if (!settings.page.empty())
      Mesh_file::check_writable(settings.page, settings.input);
    Mesh_file mesh_file(settings.output, settings.input);

    progress.begin("read", "reading " + printable(settings.input));
    Scan scan = read_points(settings.input, settings.columns);
    const std::size_t read_count = scan.points.size();
    const std::size_t merged = merge_duplicates(scan.points);
    progress.end(std::to_string(read_count) + " points" + (scan.coloured ? " with colours" : "") +
                 (scan.has_normals ? "" : ", without normals") +
                 (merged == 0   ? ""
                  : merged == 1 ? ", 1 repeated one merged"
                                : ", " + std::to_string(merged) + " repeated ones merged"));

    const Reconstruction made = reconstruct(std::move(scan), settings, settings.input, progress);

    progress.begin("write", "writing " + printable(settings.output));
    mesh_file.write(made.mesh, made.colours);
    progress.end();
    if (!settings.page.empty())
      write_page(soup_of(made.mesh, made.colours), measure_mesh(made.mesh), settings.output, settings,
                 progress);

    progress.summarise(summary_of(made.mesh, settings));
    return 0;
  }
  catch (...)
  {
    say_failure(progress, settings);
  }
  return 1;
}

} // namespace

int main(int argc, char** argv)
{
  const Parsed_command_line command_line = parse_command_line(argc, argv);
  if (!command_line.refusal.empty())
    std::cerr << error_line(command_line.refusal) << std::endl;
  if (command_line.exit_status)
    return *command_line.exit_status;
  if (command_line.settings.command == Settings::view)
    return view(command_line.settings);
  return run(command_line.settings);
}
