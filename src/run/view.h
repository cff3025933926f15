// The viewer: a page of one self-contained HTML file that shows a mesh
// (three.js, inlined with the mesh), and that page drawn to a PNG by
// headless chromium.
#pragma once

#include "core/progress.h"
#include "core/settings.h"
#include "core/types.h"
#include "io/read_mesh.h"
#include "surface/mesh.h"

#include <string>
#include <vector>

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

// The page of the mesh `soup`, titled `name`, written to settings.page,
// with its stage line. Throws Run_error, naming the page.
void write_page(const Mesh_soup& soup, const Mesh_measures& measures, const std::string& name,
                const Settings& settings, Progress& progress);

// surfrecon view: the mesh file settings.input read, and its page
// (settings.page) and picture (settings.picture) written, each where asked
// for and each with its stage line. Throws Run_error, one line: both
// outputs are checked writable before the mesh is read.
void view_mesh(const Settings& settings, Progress& progress);
