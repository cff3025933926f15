#include "run/view.h"

#include "core/messages.h"
#include "core/programs.h"
#include "io/formats.h"

#include <CGAL/IO/polygon_soup_io.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v)
    soup.points.push_back(v->point());
  soup.polygons.reserve(mesh.size_of_facets());
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    std::vector<std::size_t> polygon;
    auto around = f->facet_begin();
    do
      polygon.push_back(number.at(&*around->vertex()));
    while (++around != f->facet_begin());
    soup.polygons.push_back(std::move(polygon));
  }
  soup.colours = colours;
  return soup;
}

Mesh_measures measure_soup(const Mesh_soup& soup)
{
  namespace PMP = CGAL::Polygon_mesh_processing;
  Polyhedron mesh;
  if (PMP::is_polygon_soup_a_polygon_mesh(soup.polygons))
    PMP::polygon_soup_to_polygon_mesh(soup.points, soup.polygons, mesh);
  else
  {
    // Counted on a copy: the page shows the faces as the file turns them.
    std::vector<Point> points = soup.points;
    std::vector<std::vector<std::size_t>> polygons = soup.polygons;
    PMP::orient_polygon_soup(points, polygons);
    PMP::polygon_soup_to_polygon_mesh(points, polygons, mesh);
  }
  Mesh_measures measures = measure_mesh(mesh);
  // As the file holds them, not as cut apart.
  measures.vertices = soup.points.size();
  measures.faces = soup.polygons.size();
  return measures;
}

std::string page_beside(const std::string& mesh_path)
{
  return std::filesystem::path(mesh_path).replace_extension(".html").string();
}

bool names_page(const std::string& path)
{
  const std::string extension = std::filesystem::path(path).extension().string();
  std::string lower(extension.size(), ' ');
  std::transform(extension.begin(), extension.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower == ".html" && std::filesystem::path(path).stem() != "";
}

namespace {

// Where the viewer target built the page script and put the renderer:
// SURFRECON_VIEWER_DIR, else beside an installed program
// (PREFIX/share/surfrecon), else the build tree.
std::string viewer_dir()
{
  const char* chosen = std::getenv("SURFRECON_VIEWER_DIR");
  if (chosen && *chosen)
    return chosen;
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error)
  {
    const std::filesystem::path installed = program.parent_path().parent_path() / "share" / "surfrecon";
    if (std::filesystem::exists(installed / "page.bundle.js", error))
      return installed.string();
  }
  return SURFRECON_VIEWER_DIR;
}

const std::string build_advice = "run cmake --build " SURFRECON_BUILD_DIR
                                 " --target viewer (it needs Node.js and npm: apt-get install nodejs npm)";

std::string base64(const void* data, std::size_t size)
{
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3)
  {
    const std::uint32_t word = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    out += digits[word >> 18];
    out += digits[(word >> 12) & 63];
    out += digits[(word >> 6) & 63];
    out += digits[word & 63];
  }
  if (i < size)
  {
    const std::uint32_t word = std::uint32_t(in[i]) << 16 | (i + 1 < size ? std::uint32_t(in[i + 1]) << 8 : 0);
    out += digits[word >> 18];
    out += digits[(word >> 12) & 63];
    out += i + 1 < size ? digits[(word >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A JSON string that cannot end the script element it stands in.
std::string json_string(const std::string& text)
{
  std::string out = "\"";
  for (const char c : text)
  {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else if (u < 0x20 || c == '<' || c == '>' || c == '&')
    {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    }
    else
      out += c;
  }
  return out + "\"";
}

std::string json_number(double value)
{
  return std::isfinite(value) ? shortest(value) : "0";
}

std::string html_text(const std::string& text)
{
  std::string out;
  for (const char c : text)
    out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

} // namespace

std::string viewer_page(const Mesh_soup& soup, const Mesh_measures& measures, const std::string& name,
                        const std::string& page_path)
{
  const std::string bundle_path = viewer_dir() + "/page.bundle.js";
  std::ifstream bundle_file(bundle_path, std::ios::binary);
  if (!bundle_file)
    throw Run_error("cannot write file " + page_path + ": the viewer's page script is not built; " +
                    build_advice);
  std::ostringstream bundle;
  bundle << bundle_file.rdbuf();

  // Single precision about the middle of the box: float32 is what WebGL
  // draws, and about the origin of a georeferenced frame (5e5 and more) it
  // would resolve centimetres at best.
  double low[3], high[3];
  for (int k = 0; k < 3; ++k)
  {
    low[k] = std::numeric_limits<double>::max();
    high[k] = std::numeric_limits<double>::lowest();
  }
  for (const Point& p : soup.points)
    for (int k = 0; k < 3; ++k)
    {
      low[k] = std::min(low[k], p[k]);
      high[k] = std::max(high[k], p[k]);
    }
  double centre[3];
  for (int k = 0; k < 3; ++k)
    centre[k] = soup.points.empty() ? 0 : low[k] / 2 + high[k] / 2;
  std::vector<float> positions;
  positions.reserve(3 * soup.points.size());
  for (const Point& p : soup.points)
    for (int k = 0; k < 3; ++k)
      positions.push_back(float(p[k] - centre[k]));
  // Polygons of more than three corners as fans of triangles.
  std::vector<std::uint32_t> triangles;
  triangles.reserve(3 * soup.polygons.size());
  for (const auto& polygon : soup.polygons)
    for (std::size_t i = 1; i + 1 < polygon.size(); ++i)
    {
      triangles.push_back(std::uint32_t(polygon[0]));
      triangles.push_back(std::uint32_t(polygon[i]));
      triangles.push_back(std::uint32_t(polygon[i + 1]));
    }
  std::vector<std::uint8_t> colours;
  colours.reserve(3 * soup.colours.size());
  for (const Colour& c : soup.colours)
    colours.insert(colours.end(), c.begin(), c.end());

  const std::string title = printable(name);
  const std::string summary =
      "{\"name\":" + json_string(title) + ",\"vertices\":" + std::to_string(measures.vertices) +
      ",\"faces\":" + std::to_string(measures.faces) + ",\"parts\":" + std::to_string(measures.parts) +
      ",\"boundary_edges\":" + std::to_string(measures.boundary_edges) +
      ",\"smallest_angle\":" + json_number(measures.smallest_angle) +
      ",\"area\":" + json_number(measures.area) +
      ",\"coloured\":" + (soup.colours.empty() ? "false" : "true") + ",\"centre\":[" +
      json_number(centre[0]) + "," + json_number(centre[1]) + "," + json_number(centre[2]) + "]}";
  // The script is inlined whole; esbuild writes "</script" inside strings
  // as "<\/script", which is the same string, and nowhere else may it stand.
  std::string script = bundle.str();
  for (std::size_t at = 0; (at = script.find("</script", at)) != std::string::npos;)
    script.replace(at, 2, "<\\/");

  std::string page;
  page.reserve(positions.size() * 4 * 4 / 3 + triangles.size() * 4 * 4 / 3 + colours.size() * 4 / 3 +
               script.size() + 4096);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
          html_text(title) + " - surfrecon</title>\n</head>\n<body>\n";
  page += "<script type=\"application/json\" id=\"mesh-summary\">" + summary + "</script>\n";
  page += "<script type=\"text/plain\" id=\"mesh-positions\">";
  page += base64(positions.data(), positions.size() * sizeof(float));
  page += "</script>\n<script type=\"text/plain\" id=\"mesh-triangles\">";
  page += base64(triangles.data(), triangles.size() * sizeof(std::uint32_t));
  page += "</script>\n<script type=\"text/plain\" id=\"mesh-colours\">";
  page += base64(colours.data(), colours.size());
  page += "</script>\n<script>";
  page += script;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

void render_page(const std::string& page_path, const std::string& picture_path,
                 const std::string& shown_as)
{
  const auto fail = [&](const std::string& reason) {
    throw Run_error("cannot render " + shown_as + ": " + reason);
  };
  const char* chosen = std::getenv("SURFRECON_CHROMIUM");
  const std::optional<std::string> chromium =
      chosen && *chosen ? (access(chosen, X_OK) == 0 ? std::optional<std::string>(chosen) : std::nullopt)
                        : find_on_path("chromium");
  if (!chromium)
    fail("chromium is not installed; install it with apt-get install chromium");
  const std::optional<std::string> node = find_on_path("node");
  if (!node)
    fail("Node.js is not installed; install it with apt-get install nodejs");
  const std::string renderer = viewer_dir() + "/render.js";
  if (access(renderer.c_str(), R_OK) != 0 ||
      access((viewer_dir() + "/node_modules/playwright-core").c_str(), R_OK) != 0)
    fail("the viewer's renderer is not installed; " + build_advice);

  int complaints[2];
  if (pipe2(complaints, O_CLOEXEC) != 0)
    fail(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, complaints[1], STDERR_FILENO);
  const std::string width = std::to_string(picture_width), height = std::to_string(picture_height);
  std::vector<std::string> words = {*node, renderer, *chromium, page_path, picture_path, width, height};
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, node->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(complaints[1]);
  if (spawned != 0)
  {
    close(complaints[0]);
    fail(std::strerror(spawned));
  }
  std::string said;
  char block[4096];
  for (ssize_t got; (got = read(complaints[0], block, sizeof block)) != 0;)
    if (got > 0)
      said.append(block, std::size_t(got));
    else if (errno != EINTR)
      break;
  close(complaints[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR)
  {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return;
  std::string line = said.substr(0, said.find('\n'));
  if (line.empty())
    line = WIFSIGNALED(status) ? "it was ended by signal " + std::to_string(WTERMSIG(status))
                               : "it ended with status " + std::to_string(WEXITSTATUS(status));
  fail("headless chromium failed: " + line);
}
