// The run from points to mesh, as the command line and the Python module
// both make it.
#pragma once

#include "core/progress.h"
#include "core/settings.h"
#include "core/types.h"
#include "surface/mesh.h"

#include <cstddef>
#include <string>
#include <vector>

struct Reconstruction
{
  Polyhedron mesh;
  std::vector<Colour> colours; // one per vertex, in the mesh's order; none for a scan without colours
  FT spacing = 0; // the average spacing the facet bounds were stated in: given, measured, or the thinned points'
};

// Drops outliers where asked, checks the points, estimates normals where
// asked (or where the points are a depth camera's frame and no option says
// how they were scanned: facing its camera), thins a dense scan, fits the function and meshes its zero set, and
// colours it where the scan has colours. The points come as read, their
// copies merged. `name` names them in messages: the file, for the command
// line. Throws Run_error with the line to show.
Reconstruction reconstruct(Scan scan, const Settings& given, const std::string& name,
                           Progress& progress);

// The closing summary: "1515 vertices, 3026 faces, smallest angle 20.1,
// 0 boundary edges, 1 part, seed 0", with the seed that made it, so that a
// run can be made again.
std::string summary_line(const Mesh_measures& measures, const Settings& settings);
std::string summary_of(const Polyhedron& mesh, const Settings& settings);
