// A mesh onto a stream in each format the program writes: the one place
// that knows how a format holds positions, normals and colours.
#pragma once

#include "core/types.h"
#include "io/formats.h"

#include <ostream>
#include <vector>

// Coordinates keep full double precision: geo-referenced data needs it. PLY
// and STL are binary; the library's stream writers follow the stream's mode,
// not their use_binary_mode parameter. Colours go where the format holds
// them: PLY's red, green and blue, COFF and OBJ's vertex lines; STL has none;
// glTF's are linear (below). False where the stream fails or the format is
// not one written.
bool write_formatted(std::ostream& out, const Polyhedron& mesh, const std::vector<Colour>& colours,
                     Format format);
