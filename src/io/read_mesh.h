// Mesh files read back as the polygons they hold, and the run's mesh as
// such a file holds it: what the viewer's page is made from.
#pragma once

#include "core/types.h"

#include <string>
#include <vector>

// A mesh as a file holds it: points, polygons over them as the file turns
// them, and a colour on each point where the file has them.
struct Mesh_soup
{
  std::vector<Point> points;
  std::vector<std::vector<std::size_t>> polygons;
  std::vector<Colour> colours; // empty: no colours
};

// Any mesh file the program writes (binary or ascii PLY, OFF or COFF, OBJ,
// STL; by extension, in any case), through the library's polygon-soup
// readers. Throws Run_error, one line naming the file: the system's reason,
// an unknown format, a file the reader refuses, no faces, a face naming a
// vertex the file lacks, a coordinate that is not a finite number.
Mesh_soup read_mesh_soup(const std::string& path);

// The mesh a run made, as its file holds it.
Mesh_soup soup_of(const Polyhedron& mesh, const std::vector<Colour>& colours);
