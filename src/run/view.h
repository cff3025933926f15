// The viewer: a page of one self-contained HTML file that shows a mesh
// (three.js, inlined with the mesh), and that page drawn to a PNG by
// headless chromium.
#pragma once

#include "core/types.h"
#include "surface/mesh.h"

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

// The measures of the run's summary for a soup, on the mesh it makes, as it
// is oriented; where it makes none (an edge of three faces, faces turned
// against each other), on one made from it with such edges cut apart.
Mesh_measures measure_soup(const Mesh_soup& soup);

// The page's name beside a mesh: out.off -> out.html.
std::string page_beside(const std::string& mesh_path);
// Whether `path` names a page: .html, in any case.
bool names_page(const std::string& path);

// The page for `soup`, titled `name`: the page script (the viewer target's
// bundle) and the mesh inlined. Throws Run_error naming `page_path` where
// the page script is not built.
std::string viewer_page(const Mesh_soup& soup, const Mesh_measures& measures, const std::string& name,
                        const std::string& page_path);

// The size of the view --png draws, in pixels.
constexpr int picture_width = 1200;
constexpr int picture_height = 800;

// Draws the page at `page_path` in headless chromium into `picture_path`.
// Throws Run_error naming `shown_as` (the picture the user asked for): where
// chromium or Node.js is missing, how to install it; where the page or the
// browser fails, the first thing it said.
void render_page(const std::string& page_path, const std::string& picture_path,
                 const std::string& shown_as);
