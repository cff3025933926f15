/*
 * Vets an output's name, then writes a mesh so that the name changes hands only in the last step.
 * check_output has to come first: write_mesh does not refuse an unknown extension but writes
 * binary STL for it. write_mesh fills a Temporary_file, closes it and renames it, and a throw on
 * the way leaves the removal to the destructor.
 */
#include "write.h"

#include "read.h"

#include <CGAL/IO/Polyhedron_iostream.h>
#include <CGAL/boost/graph/IO/OBJ.h>
#include <CGAL/boost/graph/IO/PLY.h>
#include <CGAL/boost/graph/IO/STL.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A temporary file of our own beside the output, removed unless kept.
class Temporary_file
{
public:
  explicit Temporary_file(const std::string& beside)
  {
    const fs::path target(beside);
    // For out/mesh.off this gives out/.mesh.off.XXXXXX; sharing the target's folder keeps the
    // rename within one file system.
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
      return;
    // mkstemp makes the file private; a mesh is as readable as any new file.
    const mode_t mask = umask(0);
    // umask can only be read by setting it, so the old value goes straight back; a mask of 022
    // gives mode 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    path_ = pattern;
  }
  ~Temporary_file()
  {
    if (!path_.empty())
      std::remove(path_.c_str());
  }
  Temporary_file(const Temporary_file&) = delete;
  Temporary_file& operator=(const Temporary_file&) = delete;

  const std::string& path() const { return path_; } // empty when none could be made
  bool rename_to(const std::string& target)
  {
    if (std::rename(path_.c_str(), target.c_str()) != 0)
      return false;
    // The temporary name is no longer ours, so the destructor must not remove it.
    path_.clear();
    return true;
  }

private:
  std::string path_;
};

// Coordinates keep full double precision: geo-referenced data needs it.
bool write_stream(std::ostream& out, const Polyhedron& mesh, const std::string& format)
{
  out.precision(std::numeric_limits<double>::max_digits10);
  if (format == "off")
    return bool(out << mesh);
  if (format == "ply")
    return CGAL::IO::write_PLY(out, mesh, CGAL::parameters::use_binary_mode(true));
  if (format == "obj")
    return CGAL::IO::write_OBJ(out, mesh);
  return CGAL::IO::write_STL(out, mesh, CGAL::parameters::use_binary_mode(true));
}

} // namespace

void check_output(const std::string& path, const std::string& input)
{
  const std::string format = extension_of(path);
  if (format != "off" && format != "ply" && format != "obj" && format != "stl")
    throw Run_error("Error: cannot write file " + path +
                    ": unknown format; use .off, .ply, .obj or .stl");
  // Given an error code, equivalent returns false instead of throwing when the output does not
  // exist yet.
  std::error_code no_such_file;
  if (fs::equivalent(path, input, no_such_file))
    throw Run_error("Error: cannot write file " + path + ": it is the input; name another with -o");
}

void write_mesh(const Polyhedron& mesh, const std::string& path)
{
  const std::string cannot_write = "Error: cannot write file " + path;
  // A directory or other non-file at the output would swallow the rename.
  if (fs::exists(path) && !fs::is_regular_file(path))
    throw Run_error(cannot_write);
  Temporary_file temporary(path);
  if (temporary.path().empty())
    throw Run_error(cannot_write);
  {
    std::ofstream out(temporary.path(), std::ios_base::out | std::ios_base::trunc |
                                            std::ios_base::binary);
    if (!out || !write_stream(out, mesh, extension_of(path)))
      throw Run_error(cannot_write);
    // Closing flushes the last buffered bytes, so a full disk may show only here; the stream's
    // destructor would drop that error.
    out.close();
    if (!out)
      throw Run_error(cannot_write);
  }
  if (!temporary.rename_to(path))
    throw Run_error(cannot_write);
}
