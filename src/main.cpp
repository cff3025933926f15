// surfrecon: reconstructs a triangulated surface from oriented points.
//
// The run: read the points (merging copies), reconstruct (reconstruct.h:
// drop outliers where asked, check them, estimate normals where asked, thin
// a dense scan, fit a Poisson implicit function, mesh its zero set by
// Delaunay refinement, colour it), write the mesh. Status 0 once the mesh
// file is written, 1 on any failure, with one line of ours on standard
// error; 2 for a command line that cannot be used.

#include "duplicates.h"
#include "messages.h"
#include "options.h"
#include "progress.h"
#include "read.h"
#include "reconstruct.h"
#include "write.h"

#include <CGAL/exceptions.h>

#include <filesystem>
#include <iostream>
#include <new>

namespace {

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
    const std::size_t read_count = scan.points.size();
    const std::size_t merged = merge_duplicates(scan.points);
    progress.end(std::to_string(read_count) + " points" + (scan.coloured ? " with colours" : "") +
                 (scan.has_normals ? "" : ", without normals") +
                 (merged == 0 ? "" : ", " + std::to_string(merged) + " repeated ones merged"));

    const Reconstruction made = reconstruct(std::move(scan), settings, settings.input, progress);

    progress.begin("write", "writing " + printable(settings.output));
    mesh_file.write(made.mesh, made.colours);
    progress.end();

    progress.summarise(summary_of(made.mesh));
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
