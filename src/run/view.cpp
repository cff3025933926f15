/*
 * Turns a mesh read from a file into a self-contained HTML page and, where asked, a PNG of that
 * page. view_mesh reads the soup once, measures it, and hands the same soup and measures to
 * write_page and then draw_picture. Both get the page's text from viewer_page, which inlines the
 * page script, a JSON summary and the mesh arrays as base64. draw_picture has render_page run
 * Node.js on the renderer script as a child process, with its stderr piped back for the error
 * line. The page must be written before the picture, which is drawn from that file when there is
 * one.
 */
#include "run/view.h"

#include "core/messages.h"
#include "core/programs.h"
#include "io/formats.h"
#include "io/write.h"

#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>

#include <algorithm>
#include <array>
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

// POSIX leaves this declaration to the program; posix_spawn below passes it on, so the child runs
// with this process's whole environment.
extern char** environ;

Mesh_measures measure_soup(const Mesh_soup& soup)
{
  namespace PMP = CGAL::Polygon_mesh_processing;
  Polyhedron mesh;
  // polygon_soup_to_polygon_mesh requires a soup that passes this test, so one that fails has to
  // go through orient_polygon_soup first.
  if (PMP::is_polygon_soup_a_polygon_mesh(soup.polygons))
    PMP::polygon_soup_to_polygon_mesh(soup.points, soup.polygons, mesh);
  else
  {
    // Counted on a copy: the page shows the faces as the file turns them.
    std::vector<Point> points = soup.points;
    std::vector<std::vector<std::size_t>> polygons = soup.polygons;
    // Makes neighbouring faces agree in direction and duplicates points where they cannot, so
    // `points` may grow; this is why the vertex count is taken from the soup further down.
    PMP::orient_polygon_soup(points, polygons);
    PMP::polygon_soup_to_polygon_mesh(points, polygons, mesh);
  }
  // The angle, area, boundary edges and parts stay those of the mesh just built, so edges that
  // were cut apart count as boundary.
  Mesh_measures measures = measure_mesh(mesh);
  // As the file holds them, not as cut apart.
  measures.vertices = soup.points.size();
  measures.faces = soup.polygons.size();
  return measures;
}

// Only the last extension is replaced: data/a.b.off gives data/a.b.html, and a name without one
// gains .html.
std::string page_beside(const std::string& mesh_path)
{
  return std::filesystem::path(mesh_path).replace_extension(".html").string();
}

// Out.HTML passes. A bare ".html" does not: the filesystem library takes a leading dot as part of
// the stem, so its extension is empty.
bool names_page(const std::string& path)
{
  const std::string extension = std::filesystem::path(path).extension().string();
  // Sized beforehand because transform writes through the iterator and does not grow the string.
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
  // An empty variable counts as unset. A set one is returned without looking inside, so a wrong
  // folder shows up only when a caller opens a file there.
  const char* chosen = std::getenv("SURFRECON_VIEWER_DIR");
  if (chosen && *chosen)
    return chosen;
  std::error_code error;
  // The error_code overloads keep a failed lookup from throwing; the search then falls through to
  // the build tree.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error)
  {
    // /usr/local/bin/surfrecon leads to /usr/local/share/surfrecon, which is taken only if the
    // page script is there, so a program run from its build tree passes on.
    const std::filesystem::path installed = program.parent_path().parent_path() / "share" / "surfrecon";
    if (std::filesystem::exists(installed / "page.bundle.js", error))
      return installed.string();
  }
  return SURFRECON_VIEWER_DIR;
}

const std::string build_advice = "run cmake --build " SURFRECON_BUILD_DIR
                                 " --target viewer (it needs Node.js and npm: apt-get install nodejs npm)";

// Three bytes become four digits of six bits each; a remainder of one or two bytes is padded with
// '='. The single byte 'M' (0x4D) gives the word 0x4D0000, digits 19 and 16, hence "TQ==".
std::string base64(const void* data, std::size_t size)
{
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = static_cast<const unsigned char*>(data);
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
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
    // Unsigned, so that UTF-8 bytes of 0x80 and above are not negative, fail the test for control
    // characters and pass through unchanged.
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

// JSON has no NaN or infinity, and one such value would make the whole summary unparsable, so 0
// stands in for them.
std::string json_number(double value)
{
  return std::isfinite(value) ? shortest(value) : "0";
}

// For text between tags only: quotes are left as they are, so the result does not suit an
// attribute value.
std::string html_text(const std::string& text)
{
  std::string out;
  for (const char c : text)
    out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

// Single precision about the middle of the box: float32 is what WebGL
// draws, and about the origin of a georeferenced frame (5e5 and more) it
// would resolve centimetres at best.
std::vector<float> positions_about_centre(const std::vector<Point>& points, std::array<double, 3>& centre)
{
  double low[3], high[3];
  for (int k = 0; k < 3; ++k)
  {
    // Starting from the opposite extremes lets the first point set both bounds.
    low[k] = std::numeric_limits<double>::max();
    high[k] = std::numeric_limits<double>::lowest();
  }
  for (const Point& p : points)
    for (int k = 0; k < 3; ++k)
    {
      low[k] = std::min(low[k], p[k]);
      high[k] = std::max(high[k], p[k]);
    }
  for (int k = 0; k < 3; ++k)
    centre[k] = points.empty() ? 0 : low[k] / 2 + high[k] / 2;
  std::vector<float> positions;
  positions.reserve(3 * points.size());
  for (const Point& p : points)
    for (int k = 0; k < 3; ++k)
      positions.push_back(float(p[k] - centre[k]));
  return positions;
}

} // namespace

std::string viewer_page(const Mesh_soup& soup, const Mesh_measures& measures, const std::string& name,
                        const std::string& page_path)
{
  // The script is looked for before the mesh is converted, so a missing build is reported without
  // that work.
  const std::string bundle_path = viewer_dir() + "/page.bundle.js";
  std::ifstream bundle_file(bundle_path, std::ios::binary);
  if (!bundle_file)
    throw Run_error("cannot write file " + page_path + ": the viewer's page script is not built; " +
                    build_advice);
  std::ostringstream bundle;
  bundle << bundle_file.rdbuf();

  std::array<double, 3> centre;
  const std::vector<float> positions = positions_about_centre(soup.points, centre);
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
  // The centre goes along because the positions are stored relative to it. The name is the only
  // free text here and passes through json_string, so it cannot close the script element.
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
  // `at` stays on the match, but the replaced text no longer matches, so each pass moves on to the
  // next one and the loop ends.
  for (std::size_t at = 0; (at = script.find("</script", at)) != std::string::npos;)
    script.replace(at, 2, "<\\/");

  std::string page;
  page.reserve(positions.size() * 4 * 4 / 3 + triangles.size() * 4 * 4 / 3 + colours.size() * 4 / 3 +
               script.size() + 4096);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
          html_text(title) + " - surfrecon</title>\n</head>\n<body>\n";
  page += "<script type=\"application/json\" id=\"mesh-summary\">" + summary + "</script>\n";
  page += "<script type=\"text/plain\" id=\"mesh-positions\">";
  // The arrays go in as raw memory, in this machine's byte order: float32 positions, uint32 corner
  // indices and one byte per colour channel. Base64 has no '<', so the data cannot end its
  // element.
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
  // Always throws, so the code after each call may rely on the condition just tested, as the uses
  // of *chromium and *node do.
  const auto fail = [&](const std::string& reason) {
    throw Run_error("cannot render " + shown_as + ": " + reason);
  };
  const char* chosen = std::getenv("SURFRECON_CHROMIUM");
  // A set SURFRECON_CHROMIUM is the sole choice: if it cannot be executed, PATH is not searched in
  // its place.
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
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made on its stderr
  // by dup2 does not inherit the flag and stays open.
  if (pipe2(complaints, O_CLOEXEC) != 0)
    fail(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, complaints[1], STDERR_FILENO);
  const std::string width = std::to_string(picture_width), height = std::to_string(picture_height);
  // argv points into these strings, so the vector must be complete before the pointers are taken
  // and must outlive the spawn.
  std::vector<std::string> words = {*node, renderer, *chromium, page_path, picture_path, width, height};
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, node->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or the read loop below would never see the end of the
  // stream.
  close(complaints[1]);
  // posix_spawn returns its error number instead of setting errno, hence strerror(spawned).
  if (spawned != 0)
  {
    close(complaints[0]);
    fail(std::strerror(spawned));
  }
  std::string said;
  char block[4096];
  // Read to the end before waiting: a child with more to say than the pipe holds would block on
  // writing while waitpid blocked on it. A read interrupted by a signal is tried again.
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
  // The exit status alone decides; whatever a successful renderer wrote to stderr is dropped.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return;
  std::string line = said.substr(0, said.find('\n'));
  if (line.empty())
    line = WIFSIGNALED(status) ? "it was ended by signal " + std::to_string(WTERMSIG(status))
                               : "it ended with status " + std::to_string(WEXITSTATUS(status));
  fail("headless chromium failed: " + line);
}

void write_page(const Mesh_soup& soup, const Mesh_measures& measures, const std::string& name,
                const Settings& settings, Progress& progress)
{
  progress.begin("page", "writing the page " + printable(settings.page));
  Mesh_file page(settings.page, settings.input);
  page.write_bytes(viewer_page(soup, measures, name, settings.page));
  progress.end();
}

namespace {

// A temporary folder of the run's, removed with everything in it.
class Scratch_folder
{
public:
  Scratch_folder()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "surfrecon-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the folder's real name only after the
    // call.
    if (!mkdtemp(pattern.data()))
      throw Run_error("cannot make a temporary folder in " +
                      std::filesystem::temp_directory_path().string() + ": " + std::strerror(errno));
    path_ = pattern;
  }
  // Also runs while a Run_error from render_page unwinds, when a second exception would end the
  // program; hence the overload that does not throw.
  ~Scratch_folder()
  {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// view's --png: the page drawn in a folder of the run's, from settings.page
// where it is written, else from a page made there, and the picture put in
// place as the mesh files are.
void draw_picture(const Mesh_soup& soup, const Mesh_measures& measures, const Settings& settings,
                  Progress& progress)
{
  progress.begin("render", "drawing the page in headless chromium into " + printable(settings.picture));
  // Declared ahead of the drawing and the reading back, since the folder and the picture in it
  // vanish with this object.
  const Scratch_folder scratch;
  std::string page = settings.page;
  if (page.empty())
  {
    page = scratch.path() + "/page.html";
    // Given settings.picture as the page path, so that an error names the file the user asked for
    // and not the temporary one.
    Mesh_file(page, "").write_bytes(viewer_page(soup, measures, settings.input, settings.picture));
  }
  // The renderer writes only into the scratch folder; settings.picture is written once render_page
  // has returned, so a failed drawing does not reach it.
  const std::string drawn = scratch.path() + "/picture.png";
  render_page(page, drawn, settings.picture);
  std::ifstream in(drawn, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  Mesh_file(settings.picture, settings.input).write_bytes(bytes.str());
  progress.end();
}

} // namespace

void view_mesh(const Settings& settings, Progress& progress)
{
  if (!settings.page.empty())
    Mesh_file::check_writable(settings.page, settings.input);
  if (!settings.picture.empty())
    Mesh_file::check_writable(settings.picture, settings.input);

  progress.begin("read", "reading " + printable(settings.input));
  const Mesh_soup soup = read_mesh_soup(settings.input);
  const Mesh_measures measures = measure_soup(soup);
  progress.end(std::to_string(measures.vertices) + " vertices, " + std::to_string(measures.faces) +
               " faces" + (soup.colours.empty() ? "" : ", with colours"));

  if (!settings.page.empty())
    write_page(soup, measures, settings.input, settings, progress);
  if (!settings.picture.empty())
    draw_picture(soup, measures, settings, progress);
}
