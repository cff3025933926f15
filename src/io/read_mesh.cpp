/*
 * Turns a mesh file, or a mesh already in memory, into a soup: a list of points and polygons that
 * index into it, with colours beside them. For a file, the extension picks the CGAL reader, and
 * its result is handed on only after the faces, coordinates and indices have been checked. Any
 * refusal leaves as a Run_error that names the path. The in-memory route walks the polyhedron's
 * vertices and facets instead and makes none of these checks.
 */
#include "io/read_mesh.h"

#include "io/formats.h"

#include <CGAL/IO/polygon_soup_io.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

[[noreturn]] void cannot_read(const std::string& path, const std::string& reason)
{
  throw Run_error("cannot read file " + path + ": " + reason);
}

// What the library's readers say of a file they refuse is no more than a
// yes or no; the format is named, so that the line tells which reader.
const char* format_name(Format format)
{
  switch (format)
  {
  case Format::ply:
    return "PLY";
  case Format::off:
    return "OFF";
  case Format::obj:
    return "OBJ";
  case Format::stl:
    return "STL";
  default:
    return "mesh";
  }
}

} // namespace

Mesh_soup read_mesh_soup(const std::string& path)
{
  const std::optional<Format> format = viewed_format(path);
  if (!format)
    cannot_read(path, "unknown format; view a " + viewed_extensions() + " mesh");
  // The library's readers only say that they failed; the system says why a
  // file cannot be opened.
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe)
      cannot_read(path, std::strerror(errno));
    // Opening a directory for reading can succeed on Linux, so the probe alone would let one
    // through to the reader. The error_code overload keeps a failed query from throwing; it then
    // counts as no directory.
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
      cannot_read(path, std::strerror(EISDIR));
  }
  Mesh_soup soup;
  std::vector<CGAL::IO::Color> colours;
  bool read = false;
  // The library matches extensions in lower case; the program in any.
  switch (*format)
  {
  case Format::ply:
  {
    // The library's reader takes face colours through the same kind of iterator.
    std::vector<CGAL::IO::Color> face_colours;
    // Face colours are gathered only to be dropped at the end of this case; the soup takes vertex
    // colours alone.
    read = CGAL::IO::read_PLY(path, soup.points, soup.polygons,
                              CGAL::parameters::vertex_color_output_iterator(std::back_inserter(colours))
                                  .face_color_output_iterator(std::back_inserter(face_colours))
                                  .verbose(false));
    break;
  }
  case Format::off:
    read = CGAL::IO::read_OFF(path, soup.points, soup.polygons,
                              CGAL::parameters::vertex_color_output_iterator(std::back_inserter(colours))
                                  .verbose(false));
    break;
  case Format::obj:
    read = CGAL::IO::read_OBJ(path, soup.points, soup.polygons, CGAL::parameters::verbose(false));
    break;
  case Format::stl:
    read = CGAL::IO::read_STL(path, soup.points, soup.polygons, CGAL::parameters::verbose(false));
    break;
  default:
    break;
  }
  const std::string kind = format_name(*format);
  if (!read)
    cannot_read(path, "it is not a mesh the library's " + kind + " reader can use");
  if (soup.polygons.empty())
    cannot_read(path, "it holds no faces");
  for (const Point& p : soup.points)
    if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z()))
      cannot_read(path, "a vertex holds a value that is not a finite number");
  // Faces are numbered from 0 in the messages. With 8 points the valid indices are 0 to 7, so a
  // face naming 8 is refused as "vertex 8 of 8".
  for (std::size_t i = 0; i < soup.polygons.size(); ++i)
  {
    const auto& polygon = soup.polygons[i];
    if (polygon.size() < 3)
      cannot_read(path, "face " + std::to_string(i) + " has fewer than 3 vertices");
    for (const std::size_t v : polygon)
      if (v >= soup.points.size())
        cannot_read(path, "face " + std::to_string(i) + " names vertex " + std::to_string(v) +
                              " of " + std::to_string(soup.points.size()));
  }
  // Colours are kept only when there is one for each point, as they are matched by position. OBJ
  // and STL gather none, so their soups stay uncoloured.
  if (colours.size() == soup.points.size())
    for (const CGAL::IO::Color& c : colours)
      soup.colours.push_back({c.red(), c.green(), c.blue()});
  return soup;
}

Mesh_soup soup_of(const Polyhedron& mesh, const std::vector<Colour>& colours)
{
  Mesh_soup soup;
  const Vertex_numbers number = vertex_numbers(mesh);
  soup.points.reserve(mesh.size_of_vertices());
  // Polygons refer to points by position, so this order must agree with the numbers vertex_numbers
  // gives.
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v)
    soup.points.push_back(v->point());
  soup.polygons.reserve(mesh.size_of_facets());
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    std::vector<std::size_t> polygon;
    // A facet's circulator starts where it ends, so the test comes after the step; a plain while
    // loop would visit no vertex.
    auto around = f->facet_begin();
    do
      polygon.push_back(number.at(&*around->vertex()));
    while (++around != f->facet_begin());
    soup.polygons.push_back(std::move(polygon));
  }
  soup.colours = colours;
  return soup;
}
