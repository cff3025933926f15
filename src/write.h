// Writing the mesh, in the format the output's extension names, atomically.
#pragma once

#include "mesh.h"

#include <string>

// Throws Run_error, before any work, for an unknown extension or an output
// that is the input itself.
void check_output(const std::string& path, const std::string& input);

// The mesh goes to a temporary file beside `path`, renamed into place once
// complete: a failed write leaves an earlier file as it was, and no partial
// one. Throws Run_error when the file cannot be written in full.
void write_mesh(const Polyhedron& mesh, const std::string& path);
