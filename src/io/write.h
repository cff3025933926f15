// The mesh file: made before any work, written in the format the output's
// extension names, and put in place only once it is whole.
#pragma once

#include "core/types.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

// The file being made at `path`, through a temporary file of its own in the
// output's folder. Making it before the work refuses, at once and with the
// system's reason, an output that could not be written: a missing or
// read-only folder, a directory in the way, a name too long. Until
// `write` has put the mesh in place, the temporary file is removed when
// this object goes, and on SIGINT, SIGTERM or SIGHUP, which then end the
// run as they would have. So a failed or stopped run leaves an earlier file
// at `path` as it was, and nothing beside it.
class Mesh_file
{
public:
  // Whether the stopping signals remove the temporary file and end the
  // process: for the command line. A host with its own handlers (Python's
  // turns SIGINT into KeyboardInterrupt) keeps them, and the file goes when
  // the exception they raise unwinds past this object.
  enum Signals
  {
    remove_and_stop,
    left_to_host,
  };

  // Throws Run_error. `input` is the points' file, which must not be
  // overwritten; empty when the points came from no file.
  Mesh_file(const std::string& path, const std::string& input, Signals signals = remove_and_stop);
  ~Mesh_file();
  Mesh_file(const Mesh_file&) = delete;
  Mesh_file& operator=(const Mesh_file&) = delete;

  // Writes the mesh, with a colour on each vertex where `colours` (in the
  // mesh's vertex order) has them, through the descriptor the temporary file was made
  // with (never reopening it by name, which another could have replaced),
  // flushes it to the disk, renames it into place and flushes the folder.
  // Throws Run_error when any of that fails, with the system's reason.
  void write(const Polyhedron& mesh, const std::vector<Colour>& colours = {});
  // The same for a file of another kind (a viewer page, a picture): these bytes.
  void write_bytes(const std::string& bytes);

  // Refuses, as making the file would, an output that could not be written,
  // and leaves nothing behind: for a second output of the run, made once the
  // first is in place (only one temporary file is removed on a signal).
  static void check_writable(const std::string& path, const std::string& input);

  // The temporary file's name beside the output: fixed in length, so that
  // any output name the folder allows can be made.
  static constexpr const char* temporary_prefix = ".surfrecon-";

private:
  // Writes the contents through the descriptor and puts the file in place.
  void put_in_place(const std::function<bool(std::ostream&)>& contents);

  std::string path_;
  std::string folder_;
  std::string temporary_;
  int descriptor_ = -1;
  bool handles_signals_;
};
