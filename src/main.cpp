// surfrecon: reconstructs a triangulated surface from oriented points.
//
// The run: read the points (merging copies), reconstruct (reconstruct.h:
// drop outliers where asked, check them, estimate normals where asked, thin
// a dense scan, fit a Poisson implicit function, mesh its zero set by
// Delaunay refinement, colour it), write the mesh. Status 0 once the mesh
// file is written, 1 on any failure, with one line of ours on standard
// error; 2 for a command line that cannot be used.

#include "duplicates.h"
#include "failure.h"
#include "messages.h"
#include "options.h"
#include "processors.h"
#include "progress.h"
#include "read.h"
#include "reconstruct.h"
#include "write.h"

#include <iostream>

namespace {

int run(const Settings& settings)
{
  const Thread_limit thread_limit(settings.threads);
  Progress progress(settings.feedback);
  try
  {
    // Made first, so that an output that cannot be written is refused
    // before any work.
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

    progress.summarise(summary_of(made.mesh, settings));
    return 0;
  }
  catch (...)
  {
    progress.abandon();
    const std::string line = failure_line(std::current_exception(), settings.input);
    if (!line.empty())
      std::cerr << line << std::endl;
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
