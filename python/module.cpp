// The Python module: the command line's run (the same stages, the same
// checks, the same lines) on numpy arrays. Every refusal is a
// surfrecon.Error carrying the line the command line prints, its options
// written as the keywords that set them; nothing is printed unless asked,
// the process is never ended, and Ctrl-C stops a run within a fraction of
// a second as KeyboardInterrupt.

#include "core/messages.h"
#include "core/processors.h"
#include "core/progress.h"
#include "io/colour_channels.h"
#include "io/columns.h"
#include "io/input_file.h"
#include "io/read.h"
#include "io/write.h"
#include "points/duplicates.h"
#include "points/neighbours.h"
#include "points/thin.h"
#include "run/failure.h"
#include "run/options.h"
#include "run/reconstruct.h"
#include "surface/vertex_measures.h"

#include "argument_lines.h"

#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polyhedron_incremental_builder_3.h>
#include <CGAL/Random.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using argument_lines::with_argument_lines;

namespace {

// The command line's line less its "Error: ", which Python's own line
// states already as the exception's name ("surfrecon.Error: ...").
std::string without_error_prefix(const std::string& line)
{
  const std::string prefix = "Error: ";
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
}

// What surfrecon.Error carries: the line the command line would print,
// without its prefix.
struct Refusal : std::runtime_error
{
  explicit Refusal(const std::string& line) : std::runtime_error(without_error_prefix(line)) {}
};

// Thrown by the run's interruption check once a signal handler has raised
// a Python exception (KeyboardInterrupt for Ctrl-C), which is left set for
// the binding to raise once it holds the GIL again.
struct Interrupted
{
};

// The command line's options in its lines, as the keywords that mean the
// same: whole options only, the longer spellings first.
std::string with_keywords(const std::string& line)
{
  static const std::pair<std::string, std::string> keywords[] = {
      {"--viewpoint X,Y,Z", "viewpoint=(x, y, z)"},
      {"--up (airborne", "up=True (airborne"},
      {"--estimate-normals", "estimate_normals=True"},
      {"--remove-outliers", "remove_outliers=True"},
      {"--inside", "inside=True"},
      {"--viewpoint", "viewpoint"},
      {"--up", "up"},
      {"--neighbours", "neighbours"},
      {"--fit-points", "fit_points"},
      {"--threads", "threads"},
      {"--seed", "seed"},
      {"--angle", "angle"},
      {"--radius", "radius"},
      {"--distance", "distance"},
      {"--spacing", "spacing"},
      {"--columns", "columns"},
  };
  std::string text;
  std::size_t at = 0;
  while (at < line.size())
  {
    bool replaced = false;
    if (line.compare(at, 2, "--") == 0)
      for (const auto& [option, keyword] : keywords)
      {
        if (line.compare(at, option.size(), option) != 0)
          continue;
        const std::size_t after = at + option.size();
        if (after < line.size() && (std::islower(static_cast<unsigned char>(line[after])) || line[after] == '-'))
          continue;
        text += keyword;
        at = after;
        replaced = true;
        break;
      }
    if (!replaced)
      text += line[at++];
  }
  return text;
}

// The name the lines give points that came as arrays, where the command
// line's name the file.
const std::string points_given = "the points given";

// Runs `work` on a Progress of `feedback` without the GIL, so that other
// Python threads go on meanwhile. A failure becomes surfrecon.Error with
// the command line's line for it (its options as keywords where
// `keywords`), a signal's exception is raised as Python raised it.
template <class Work>
auto run_released(bool verbose, const std::string& input, bool keywords, Work&& work)
{
  Progress progress(verbose ? Feedback::verbose : Feedback::quiet);
  if (!verbose)
    progress.mute_notes();
  progress.set_interruption_check([] {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0)
      throw Interrupted();
  });
  std::string line;
  try
  {
    py::gil_scoped_release released;
    return work(progress);
  }
  catch (const Interrupted&)
  {
    throw py::error_already_set();
  }
  catch (...)
  {
    progress.abandon();
    line = failure_line(std::current_exception(), input);
  }
  if (line.empty())
    line = "Error: reconstruction of " + printable(input) + " failed";
  throw Refusal(keywords ? with_keywords(line) : line);
}

std::string shape_text(const py::array& array)
{
  std::string text = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i)
    text += (i ? ", " : "") + std::to_string(array.shape(i));
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// `object` as a (rows, 3) array of doubles: a float64 array of any memory
// order as it is, anything else of real numbers converted (one copy).
// Throws TypeError for what holds no real numbers, ValueError for another
// shape.
py::array_t<double> rows_of_three(py::handle object, const char* what,
                                  std::optional<py::ssize_t> rows = std::nullopt)
{
  py::array array = py::array::ensure(object);
  if (!array)
    throw py::type_error(std::string(what) + " must be an array of numbers");
  const char kind = array.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u')
    throw py::type_error(std::string(what) + " must be an array of real numbers, not of dtype " +
                         std::string(py::str(array.dtype())));
  if (array.ndim() != 2 || array.shape(1) != 3 || (rows && array.shape(0) != *rows))
    throw py::value_error(std::string(what) + " must be an array of shape (" +
                          (rows ? std::to_string(*rows) : std::string("n")) + ", 3), not " +
                          shape_text(array));
  return py::array_t<double, py::array::forcecast>::ensure(array);
}

// The first row of `values` holding NaN or an infinity, refused as the
// readers refuse a line of the file.
void refuse_non_finite(const py::array_t<double>& values, const char* what)
{
  const auto at = values.unchecked<2>();
  for (py::ssize_t i = 0; i < at.shape(0); ++i)
    if (!(std::isfinite(at(i, 0)) && std::isfinite(at(i, 1)) && std::isfinite(at(i, 2))))
      throw Refusal("Error: cannot read " + std::string(what) + ": row " + std::to_string(i) +
                    holds_no_finite_number);
}

// Colours by the array's type, as the readers scale a file's channel by its
// declared type (colour.h): reals from 0 to 1 (Open3D's), 16-bit integers
// from 0 to 65535, other integers from 0 to 255. A value outside its range
// is refused: an array declares no more than its type.
std::vector<Colour> colours_of(py::handle object, py::ssize_t rows)
{
  const py::array given = py::array::ensure(object);
  const Channel_type type = !given                         ? Channel_type::eight_bit
                            : given.dtype().kind() == 'f'  ? Channel_type::real
                            : given.dtype().itemsize() == 2 ? Channel_type::sixteen_bit
                                                            : Channel_type::eight_bit;
  const double top = channel_top(type);
  const py::array_t<double> values = rows_of_three(given ? py::handle(given) : object, "colors", rows);
  const auto at = values.unchecked<2>();
  std::vector<Colour> colours(std::size_t(at.shape(0)));
  for (py::ssize_t i = 0; i < at.shape(0); ++i)
    for (py::ssize_t c = 0; c < 3; ++c)
    {
      const double value = at(i, c);
      if (!(value >= 0 && value <= top))
        throw Refusal("Error: cannot read the colors: row " + std::to_string(i) +
                      " holds a value outside 0 to " + shortest(top));
      colours[std::size_t(i)][std::size_t(c)] = eight_bit_value(value, type);
    }
  return colours;
}

// A direction or a position of three finite numbers, or nothing.
std::optional<std::array<double, 3>> three_numbers(py::handle object)
{
  try
  {
    const auto numbers = py::cast<std::vector<double>>(object);
    if (numbers.size() == 3 && std::all_of(numbers.begin(), numbers.end(), [](double v) { return std::isfinite(v); }))
      return std::array<double, 3>{numbers[0], numbers[1], numbers[2]};
  }
  catch (const py::cast_error&)
  {
  }
  return std::nullopt;
}

// The line the command line refuses `options` with, without "Error: ", or
// None where it takes them: the tiling driver passes them to each tile's
// run, and checks them before any work.
std::optional<std::string> command_line_problem(const std::vector<std::string>& options)
{
  std::vector<std::string> words = {"surfrecon", "points.xyz", "-o", "mesh.ply", "-q"};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<const char*> argv;
  for (const std::string& word : words)
    argv.push_back(word.c_str());
  std::ostringstream said;
  std::streambuf* const stderr_buffer = std::cerr.rdbuf(said.rdbuf());
  std::optional<int> status;
  try
  {
    status = parse_command_line(int(argv.size()), argv.data()).exit_status;
  }
  catch (...)
  {
    std::cerr.rdbuf(stderr_buffer);
    throw;
  }
  std::cerr.rdbuf(stderr_buffer);
  if (!status || *status == 0)
    return std::nullopt;
  const std::string line = said.str();
  return without_error_prefix(line.substr(0, line.find('\n')));
}

std::string repr_text(py::handle object) { return std::string(py::repr(object)); }

// A number keyword, taken as pybind11 takes a double, but for an int past
// the doubles' range: that is the infinity it rounds to, left to the range
// checks to refuse with their line, where pybind11 would raise TypeError
// of an unmatched signature for a value of the right type.
double real_keyword(py::handle value, const char* name)
{
  if (PyNumber_Check(value.ptr()))
  {
    const double real = PyFloat_AsDouble(value.ptr());
    if (!(real == -1.0 && PyErr_Occurred()))
      return real;
    const bool huge_int = PyErr_ExceptionMatches(PyExc_OverflowError) && PyLong_Check(value.ptr());
    PyErr_Clear();
    if (huge_int)
      return value < py::int_(0) ? -HUGE_VAL : HUGE_VAL;
  }
  throw py::type_error(std::string(name) + " must be a number, not " +
                       std::string(py::str(py::type::of(value).attr("__name__"))));
}

// A whole-number keyword of any size (an int, or numpy's, as pybind11
// takes them), its range left to the caller: pybind11's own conversion to
// an unsigned type refuses a negative or huge one as TypeError.
py::int_ whole_keyword(py::handle value, const char* name)
{
  if (!PyFloat_Check(value.ptr()) && PyIndex_Check(value.ptr()))
    if (PyObject* whole = PyNumber_Index(value.ptr()))
      return py::reinterpret_steal<py::int_>(whole);
  PyErr_Clear();
  throw py::type_error(std::string(name) + " must be a whole number, not " +
                       std::string(py::str(py::type::of(value).attr("__name__"))));
}

// `whole` as an unsigned type, where it fits.
template <typename Unsigned> std::optional<Unsigned> fitting(const py::int_& whole)
{
  if (whole < py::int_(0) || whole > py::int_(std::numeric_limits<Unsigned>::max()))
    return std::nullopt;
  return whole.cast<Unsigned>();
}

// The keywords as the command line's options are read into Settings, with
// the same checks in the same order, and the same lines.
Settings settings_of(double angle, double radius, double distance, py::handle spacing, bool estimate_normals,
                     py::handle viewpoint, py::handle up, bool inside, const py::int_& neighbours,
                     bool remove_outliers, py::handle fit_points, py::handle threads, py::handle seed,
                     bool verbose)
{
  const bool has_up = !up.is_none() && !(py::isinstance<py::bool_>(up) && !up.cast<bool>());
  if (!viewpoint.is_none() && has_up)
    throw Refusal("Error: viewpoint excludes up");
  if (inside && !viewpoint.is_none())
    throw Refusal("Error: inside excludes viewpoint");
  if (inside && has_up)
    throw Refusal("Error: inside excludes up");

  Settings settings;
  // Every stage's lines name the points by the settings' input, which on
  // the command line is the file read.
  settings.input = points_given;
  if (!viewpoint.is_none())
  {
    const auto where = three_numbers(viewpoint);
    if (!where)
      throw Refusal("Error: viewpoint takes the scanner's position as (x, y, z), three numbers (got " +
                    repr_text(viewpoint) + ")");
    settings.facing = {Facing::viewpoint, *where};
  }
  if (has_up)
  {
    const auto where = py::isinstance<py::bool_>(up) ? std::optional<std::array<double, 3>>({0, 0, 1})
                                                      : three_numbers(up);
    if (!where)
      throw Refusal("Error: up takes a direction as (x, y, z), three numbers, or True for (0, 0, 1) (got " +
                    repr_text(up) + ")");
    if ((*where)[0] == 0 && (*where)[1] == 0 && (*where)[2] == 0)
      throw Refusal(with_keywords("Error: " + up_is_no_direction));
    settings.facing = {Facing::up, *where};
  }
  if (inside)
    settings.facing.kind = Facing::inward;

  settings.angle = angle;
  settings.radius = radius;
  settings.distance = distance;
  if (const auto fits = fitting<unsigned int>(neighbours))
    settings.neighbours = *fits;
  else
    throw Refusal(with_keywords("Error: --neighbours must be between 6 and 1000 (got " +
                                std::string(py::str(py::handle(neighbours))) + ")"));
  if (!spacing.is_none())
  {
    settings.spacing = real_keyword(spacing, "spacing");
    if (!(settings.spacing > 0))
      throw Refusal(with_keywords("Error: " + spacing_is_no_length(settings.spacing)));
  }
  if (const auto problem = out_of_range(settings))
    throw Refusal(with_keywords("Error: " + *problem));
  // The keyword has a value whether given or not: one other than the
  // default is the option given.
  if (settings.neighbours != Settings().neighbours && !estimate_normals && settings.facing.kind == Facing::outward)
    throw Refusal(with_keywords("Error: " + neighbours_need_estimate));
  if (!fit_points.is_none())
    if (const auto problem = read_fit_points(std::string(py::str(fit_points)), settings.fit_points))
      throw Refusal(with_keywords("Error: " + *problem));
  if (!threads.is_none())
    if (const auto problem = read_threads(std::string(py::str(threads)), settings.threads))
      throw Refusal(with_keywords("Error: " + *problem));
  if (!seed.is_none())
    if (const auto problem = read_seed(std::string(py::str(seed)), settings.seed))
      throw Refusal(with_keywords("Error: " + *problem));

  settings.estimate_normals = estimate_normals || settings.facing.kind != Facing::outward;
  settings.remove_outliers = remove_outliers;
  settings.feedback = verbose ? Feedback::verbose : Feedback::quiet;
  return settings;
}

// Faces are int32, as Open3D and most GPU code take them: a mesh indexes
// no vertex past this.
constexpr std::int64_t last_vertex_index = std::numeric_limits<std::int32_t>::max();

// A mesh as Python holds it: arrays, in the mesh's vertex order, and what
// the run measured of it. A mesh made from arrays has only the arrays.
struct Mesh
{
  Mesh(py::object vertices, py::object faces, py::object colors)
      : vertices(std::move(vertices)), faces(std::move(faces)), colors(std::move(colors))
  {
  }
  py::object vertices;               // (n, 3) float64
  py::object faces;                  // (m, 3) int32, indices into vertices
  py::object colors;                 // (n, 3) uint8, or None
  py::object normals = py::none();   // (n, 3) float64 of unit length, or None
  py::object densities = py::none(); // (n,) float64, points per unit area, or None
  py::object distances = py::none(); // (n,) float64, to the nearest point, or None
  py::object spacing = py::none();   // the average spacing the bounds were in, or None
  std::optional<Mesh_measures> summary;
  py::object seconds = py::none();   // {stage: seconds}, the run's, or None
};

template <typename T> py::array_t<T> rows_array(py::ssize_t rows, py::ssize_t columns = 0)
{
  return columns ? py::array_t<T>({rows, columns}) : py::array_t<T>(rows);
}

py::array_t<std::uint8_t> colour_array(const std::vector<Colour>& colours)
{
  py::array_t<std::uint8_t> made = rows_array<std::uint8_t>(py::ssize_t(colours.size()), 3);
  std::memcpy(made.mutable_data(), colours.data(), colours.size() * sizeof(Colour));
  return made;
}

// A run's mesh as arrays, with its measures.
Mesh mesh_arrays(const Polyhedron& polyhedron, const std::vector<Colour>& colours,
                 const Vertex_measures& measures)
{
  const std::size_t n = polyhedron.size_of_vertices(), m = polyhedron.size_of_facets();
  if (n > 0 && std::int64_t(n - 1) > last_vertex_index)
    throw Refusal("Error: the mesh of " + points_given + " has " + std::to_string(n) +
                  " vertices, more than int32 faces index (" + std::to_string(last_vertex_index + 1) +
                  "); mesh it coarser (a larger radius and distance) or in tiles (python3 -m surfrecon.tiles)");
  py::array_t<double> vertices = rows_array<double>(py::ssize_t(n), 3), normals = rows_array<double>(py::ssize_t(n), 3);
  py::array_t<std::int32_t> faces = rows_array<std::int32_t>(py::ssize_t(m), 3);
  py::array_t<double> densities = rows_array<double>(py::ssize_t(n)), distances = rows_array<double>(py::ssize_t(n));
  auto v = vertices.mutable_unchecked<2>();
  auto normal = normals.mutable_unchecked<2>();
  auto density = densities.mutable_unchecked<1>();
  auto distance = distances.mutable_unchecked<1>();
  const Vertex_numbers index = vertex_numbers(polyhedron);
  py::ssize_t i = 0;
  for (auto vertex = polyhedron.vertices_begin(); vertex != polyhedron.vertices_end(); ++vertex, ++i)
  {
    for (int c = 0; c < 3; ++c)
    {
      v(i, c) = vertex->point()[c];
      normal(i, c) = measures.normals[std::size_t(i)][c];
    }
    density(i) = measures.densities[std::size_t(i)];
    distance(i) = measures.distances[std::size_t(i)];
  }
  auto f = faces.mutable_unchecked<2>();
  py::ssize_t j = 0;
  for (auto facet = polyhedron.facets_begin(); facet != polyhedron.facets_end(); ++facet, ++j)
  {
    auto around = facet->facet_begin();
    for (int c = 0; c < 3; ++c, ++around)
      f(j, c) = std::int32_t(index.at(&*around->vertex()));
  }
  Mesh mesh{vertices, faces, colours.empty() ? py::object(py::none()) : py::object(colour_array(colours))};
  mesh.normals = normals;
  mesh.densities = densities;
  mesh.distances = distances;
  return mesh;
}

// Faces of any integer type as int32; ValueError for an index past int32's.
py::array_t<std::int32_t> int32_faces(py::handle faces)
{
  py::array f = py::array::ensure(faces);
  if (!f || (f.dtype().kind() != 'i' && f.dtype().kind() != 'u'))
    throw py::type_error("faces must be an array of integers");
  if (f.ndim() != 2 || f.shape(1) != 3)
    throw py::value_error("faces must be an array of shape (m, 3), not " + shape_text(f));
  if (f.dtype().itemsize() > 4 || (f.dtype().kind() == 'u' && f.dtype().itemsize() == 4))
  {
    const auto wide = py::array_t<std::int64_t, py::array::forcecast>::ensure(f);
    const auto at = wide.unchecked<2>();
    const bool unsigned_kind = f.dtype().kind() == 'u';
    for (py::ssize_t j = 0; j < at.shape(0); ++j)
      for (py::ssize_t c = 0; c < 3; ++c)
      {
        // A uint64 past int64's range reads negative here.
        const std::int64_t index = at(j, c);
        if (index > last_vertex_index || index < std::numeric_limits<std::int32_t>::min() ||
            (unsigned_kind && index < 0))
          throw py::value_error("faces are int32, and face " + std::to_string(j) + " names vertex " +
                                std::string(py::str(f[py::make_tuple(j, c)])) + ", past int32's " +
                                std::to_string(last_vertex_index) + "; split the mesh");
      }
  }
  return py::array_t<std::int32_t, py::array::forcecast>::ensure(f);
}

// Builds the library's mesh from vertex and face arrays, in their order.
class From_arrays : public CGAL::Modifier_base<Polyhedron::HalfedgeDS>
{
public:
  From_arrays(const py::array_t<double>& vertices, const py::array_t<std::int32_t>& faces)
      : vertices_(vertices.unchecked<2>()), faces_(faces.unchecked<2>())
  {
  }
  void operator()(Polyhedron::HalfedgeDS& hds) override
  {
    CGAL::Polyhedron_incremental_builder_3<Polyhedron::HalfedgeDS> builder(hds);
    builder.begin_surface(std::size_t(vertices_.shape(0)), std::size_t(faces_.shape(0)));
    for (py::ssize_t i = 0; i < vertices_.shape(0); ++i)
      builder.add_vertex(Point(vertices_(i, 0), vertices_(i, 1), vertices_(i, 2)));
    for (py::ssize_t j = 0; j < faces_.shape(0); ++j)
    {
      const std::size_t face[3] = {std::size_t(faces_(j, 0)), std::size_t(faces_(j, 1)),
                                   std::size_t(faces_(j, 2))};
      if (!builder.test_facet(face, face + 3))
      {
        failed_face_ = j;
        builder.rollback();
        return;
      }
      builder.add_facet(face, face + 3);
    }
    unconnected_ = builder.check_unconnected_vertices();
    builder.end_surface();
  }
  std::optional<py::ssize_t> failed_face_;
  bool unconnected_ = false;

private:
  py::detail::unchecked_reference<double, 2> vertices_;
  py::detail::unchecked_reference<std::int32_t, 2> faces_;
};

// The first face that names a vertex the mesh lacks, as "face J names
// vertex K of N", or nothing.
std::optional<std::string> vertex_missing(const py::array_t<double>& vertices, const py::array_t<std::int32_t>& faces)
{
  const auto f = faces.unchecked<2>();
  for (py::ssize_t j = 0; j < f.shape(0); ++j)
    for (int c = 0; c < 3; ++c)
      if (f(j, c) < 0 || f(j, c) >= vertices.shape(0))
        return "face " + std::to_string(j) + " names vertex " + std::to_string(f(j, c)) + " of " +
               std::to_string(vertices.shape(0));
  return std::nullopt;
}

// The summary's figures of a mesh given as arrays, by the run's own
// measures: its faces as a surface, where two fans that share only a
// vertex (as trimming leaves them) are each a fan of their own.
Mesh_measures summary_of_arrays(const Mesh& mesh)
{
  const py::array_t<double> vertices = mesh.vertices;
  const py::array_t<std::int32_t> faces = mesh.faces;
  if (const auto problem = vertex_missing(vertices, faces))
    throw Refusal("Error: cannot summarise the mesh: " + *problem);
  const auto v = vertices.unchecked<2>();
  const auto f = faces.unchecked<2>();
  std::vector<Point> points;
  points.reserve(std::size_t(v.shape(0)));
  for (py::ssize_t i = 0; i < v.shape(0); ++i)
    points.emplace_back(v(i, 0), v(i, 1), v(i, 2));
  std::vector<std::array<std::size_t, 3>> triangles(std::size_t(f.shape(0)));
  for (py::ssize_t j = 0; j < f.shape(0); ++j)
  {
    for (int c = 0; c < 3; ++c)
      triangles[std::size_t(j)][std::size_t(c)] = std::size_t(f(j, c));
    const auto& t = triangles[std::size_t(j)];
    if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0])
      throw Refusal("Error: cannot summarise the mesh: face " + std::to_string(j) + " names a vertex twice");
  }
  Polyhedron polyhedron;
  namespace PMP = CGAL::Polygon_mesh_processing;
  PMP::orient_polygon_soup(points, triangles);
  PMP::polygon_soup_to_polygon_mesh(points, triangles, polyhedron);
  Mesh_measures summary = measure_mesh(polyhedron);
  // Counted as given: a vertex split between fans, or on no face, is one.
  summary.vertices = std::size_t(v.shape(0));
  summary.faces = std::size_t(f.shape(0));
  return summary;
}

Mesh make_mesh(py::handle vertices, py::handle faces, py::handle colors)
{
  const py::array_t<double> v = rows_of_three(vertices, "vertices");
  Mesh mesh{v, int32_faces(faces), py::none()};
  if (!colors.is_none())
    mesh.colors = colour_array(colours_of(colors, v.shape(0)));
  return mesh;
}

// An Open3D PointCloud (open3d.geometry.PointCloud), told by what it has,
// so that Open3D need not be imported to take one.
bool is_open3d_cloud(py::handle object)
{
  return !py::isinstance<py::array>(object) && py::hasattr(object, "points") &&
         py::hasattr(object, "has_normals") && py::hasattr(object, "has_colors");
}

Mesh reconstruct_arrays(py::handle points, py::handle normals, py::handle colors, py::handle angle,
                        py::handle radius, py::handle distance, py::handle spacing, bool estimate_normals,
                        py::handle viewpoint,
                        py::handle up, bool inside, py::handle neighbours, bool remove_outliers,
                        py::handle fit_points, py::handle threads, py::handle seed, bool verbose)
{
  // A keyword of the wrong type is refused before anything else is looked
  // at, as when pybind11 converted them.
  const double angle_value = real_keyword(angle, "angle"), radius_value = real_keyword(radius, "radius"),
               distance_value = real_keyword(distance, "distance");
  const py::int_ neighbours_value = whole_keyword(neighbours, "neighbours");
  // An Open3D PointCloud lends its normals and colours (reals from 0 to 1)
  // where no array is given for them.
  py::object cloud_points, cloud_normals, cloud_colors; // held while the handles point at them
  if (is_open3d_cloud(points))
  {
    if (normals.is_none() && points.attr("has_normals")().cast<bool>())
      normals = cloud_normals = points.attr("normals");
    if (colors.is_none() && points.attr("has_colors")().cast<bool>())
      colors = cloud_colors = points.attr("colors");
    points = cloud_points = points.attr("points");
  }
  const py::array_t<double> positions = rows_of_three(points, "points");
  const py::ssize_t n = positions.shape(0);
  std::optional<py::array_t<double>> directions;
  if (!normals.is_none())
    directions = rows_of_three(normals, "normals", n);
  if (!colors.is_none())
    rows_of_three(colors, "colors", n);
  // As the command line: the options are checked before the points are read.
  const Settings settings = settings_of(angle_value, radius_value, distance_value, spacing, estimate_normals,
                                        viewpoint, up, inside, neighbours_value, remove_outliers, fit_points,
                                        threads, seed, verbose);
  std::vector<Colour> colours;
  if (!colors.is_none())
    colours = colours_of(colors, n);
  refuse_non_finite(positions, "the points");
  if (directions)
    refuse_non_finite(*directions, "the normals");
  if (n == 0)
    throw Refusal("Error: no points in " + points_given);

  Scan scan;
  scan.coloured = !colours.empty();
  scan.has_normals = bool(directions);
  scan.points.reserve(std::size_t(n));
  const auto p = positions.unchecked<2>();
  const auto d = (directions ? *directions : positions).unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i)
  {
    const Vector normal = directions ? Vector(d(i, 0), d(i, 1), d(i, 2)) : Vector(CGAL::NULL_VECTOR);
    scan.points.emplace_back(Point(p(i, 0), p(i, 1), p(i, 2)), normal,
                             colours.empty() ? Colour{} : colours[std::size_t(i)]);
  }
  colours.clear();
  colours.shrink_to_fit();

  struct Run
  {
    Reconstruction made;
    Vertex_measures measures;
    Mesh_measures summary;
    std::vector<std::pair<std::string, double>> seconds;
  };
  Run run = run_released(verbose, points_given, true, [&](Progress& progress) {
    const Thread_limit thread_limit(settings.threads);
    merge_duplicates(scan.points);
    // The vertices are measured against the points given, not the fewer
    // the function is fitted to.
    const Neighbour_index given(scan.points);
    Run done;
    done.made = reconstruct(std::move(scan), settings, points_given, progress);
    progress.begin("measure", "measuring the vertices");
    done.measures = measure_vertices(done.made.mesh, given);
    progress.end();
    done.summary = measure_mesh(done.made.mesh);
    progress.summarise(summary_line(done.summary, settings));
    done.seconds = progress.stage_seconds();
    return done;
  });
  Mesh mesh = mesh_arrays(run.made.mesh, run.made.colours, run.measures);
  mesh.spacing = py::float_(run.made.spacing);
  mesh.summary = run.summary;
  py::dict seconds;
  for (const auto& [stage, taken] : run.seconds)
    seconds[py::str(stage)] = taken;
  mesh.seconds = seconds;
  run = Run();
  // The run's triangulations are freed; hand their pages back rather than
  // keeping them for the interpreter's small objects.
  malloc_trim(0);
  return mesh;
}

// columns= as --columns takes it, "x,y,z,i,r,g,b", or as a list of the names.
Columns columns_of(py::handle columns, const std::string& input)
{
  Columns read;
  if (columns.is_none())
    return read;
  std::string text;
  if (py::isinstance<py::str>(columns))
    text = columns.cast<std::string>();
  else
    for (py::handle name : columns)
      text += (text.empty() ? "" : ",") + std::string(py::str(name));
  if (const auto problem = read_columns(text, read))
    throw Refusal(with_keywords("Error: " + *problem));
  if (const auto problem = columns_unusable_for(input))
    throw Refusal(with_keywords("Error: " + *problem));
  return read;
}

py::tuple read_points_file(const std::filesystem::path& path, py::handle columns)
{
  const std::string name = path.string();
  const Columns named = columns_of(columns, name);
  // Its lines name --columns where they refuse a file's columns.
  Scan scan = run_released(false, name, true, [&](Progress&) { return read_points(name, named); });
  const py::ssize_t n = py::ssize_t(scan.points.size());
  py::array_t<double> points({n, py::ssize_t(3)});
  auto p = points.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c)
      p(i, c) = scan.points[std::size_t(i)].position()[c];
  py::object normals = py::none(), colors = py::none();
  if (scan.has_normals)
  {
    py::array_t<double> made({n, py::ssize_t(3)});
    auto a = made.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c)
        a(i, c) = scan.points[std::size_t(i)].normal()[c];
    normals = made;
  }
  if (scan.coloured)
  {
    py::array_t<std::uint8_t> made({n, py::ssize_t(3)});
    auto a = made.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c)
        a(i, c) = scan.points[std::size_t(i)].colour[std::size_t(c)];
    colors = made;
  }
  return py::make_tuple(points, normals, colors);
}

void write_mesh_file(const std::filesystem::path& path, py::handle mesh)
{
  const std::string name = path.string();
  if (!py::hasattr(mesh, "vertices") || !py::hasattr(mesh, "faces"))
    throw py::type_error("mesh must have vertices and faces, as surfrecon.Mesh has");
  const py::object colors = py::getattr(mesh, "colors", py::none());
  const Mesh arrays = make_mesh(mesh.attr("vertices"), mesh.attr("faces"), colors);
  const py::array_t<double> vertices = arrays.vertices;
  const py::array_t<std::int32_t> faces = arrays.faces;
  refuse_non_finite(vertices, "the vertices");
  if (const auto problem = vertex_missing(vertices, faces))
    throw Refusal("Error: cannot write file " + printable(name) + ": " + *problem);
  std::vector<Colour> colours;
  if (!arrays.colors.is_none())
  {
    const py::array_t<std::uint8_t> c = arrays.colors;
    colours.resize(std::size_t(c.shape(0)));
    std::memcpy(colours.data(), c.data(), colours.size() * sizeof(Colour));
  }
  run_released(false, name, false, [&](Progress&) {
    // Made first, as the command line makes it: a path that cannot be
    // written is refused before the mesh is built.
    Mesh_file file(name, "", Mesh_file::left_to_host);
    Polyhedron polyhedron;
    From_arrays build(vertices, faces);
    polyhedron.delegate(build);
    const std::string cannot = "cannot write file " + name + ": ";
    if (build.failed_face_)
      throw Run_error(cannot + "face " + std::to_string(*build.failed_face_) +
                      " does not join the faces before it into a surface (an edge of a third "
                      "face, a vertex repeated, or a turn against its neighbours')");
    if (build.unconnected_)
      throw Run_error(cannot + "some vertex is on no face");
    file.write(polyhedron, colours);
    return 0;
  });
}

// The mesh as Open3D holds one. Open3D is imported here, not with the
// module: nothing else needs it.
py::object to_open3d(const Mesh& mesh)
{
  py::module_ open3d;
  try
  {
    open3d = py::module_::import("open3d");
  }
  catch (py::error_already_set& error)
  {
    if (!error.matches(PyExc_ImportError))
      throw;
    throw py::import_error("Mesh.to_open3d() needs Open3D, which this Python cannot import; install it "
                           "(Debian: apt install python3-open3d), or use the mesh's arrays");
  }
  const py::object geometry = open3d.attr("geometry"), utility = open3d.attr("utility");
  py::object made = geometry.attr("TriangleMesh")(utility.attr("Vector3dVector")(mesh.vertices),
                                                  utility.attr("Vector3iVector")(mesh.faces));
  if (!mesh.normals.is_none())
    made.attr("vertex_normals") = utility.attr("Vector3dVector")(mesh.normals);
  if (!mesh.colors.is_none())
  {
    // Open3D's colours are reals from 0 to 1.
    const py::array_t<std::uint8_t> eight_bit = mesh.colors;
    py::array_t<double> reals(std::vector<py::ssize_t>{eight_bit.shape(0), 3});
    const auto from = eight_bit.unchecked<2>();
    auto to = reals.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < from.shape(0); ++i)
      for (py::ssize_t c = 0; c < 3; ++c)
        to(i, c) = from(i, c) / channel_top(Channel_type::eight_bit);
    made.attr("vertex_colors") = utility.attr("Vector3dVector")(reals);
  }
  return made;
}

// A bound of trimmed(): a number, or nothing where not given; refused
// where the mesh lacks the measure it bounds.
std::optional<double> trim_bound(py::handle bound, const char* name, const py::object& measure)
{
  if (bound.is_none())
    return std::nullopt;
  const double value = real_keyword(bound, name);
  if (std::isnan(value))
    throw Refusal("Error: " + std::string(name) + " must be a number (got nan)");
  if (measure.is_none())
    throw Refusal("Error: " + std::string(name) +
                  " bounds what reconstruct() measured of its mesh, and this mesh was made from arrays");
  return value;
}

Mesh trimmed_mesh(const Mesh& mesh, py::handle min_density, py::handle max_distance)
{
  const std::optional<double> least = trim_bound(min_density, "min_density", mesh.densities),
                              farthest = trim_bound(max_distance, "max_distance", mesh.distances);
  const py::array_t<double> vertices = mesh.vertices;
  const py::array_t<std::int32_t> faces = mesh.faces;
  const py::ssize_t n = vertices.shape(0);
  std::vector<bool> passes(std::size_t(n), true);
  if (least)
  {
    const auto density = py::array_t<double>(mesh.densities).unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i)
      passes[std::size_t(i)] = passes[std::size_t(i)] && density(i) >= *least;
  }
  if (farthest)
  {
    const auto distance = py::array_t<double>(mesh.distances).unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i)
      passes[std::size_t(i)] = passes[std::size_t(i)] && distance(i) <= *farthest;
  }
  // The faces all of whose corners pass, and the vertices on them,
  // numbered anew in their order.
  const auto f = faces.unchecked<2>();
  std::vector<py::ssize_t> kept_faces;
  constexpr std::int32_t dropped = -1;
  std::vector<std::int32_t> number(std::size_t(n), dropped);
  for (py::ssize_t j = 0; j < f.shape(0); ++j)
    if (passes[std::size_t(f(j, 0))] && passes[std::size_t(f(j, 1))] && passes[std::size_t(f(j, 2))])
    {
      kept_faces.push_back(j);
      for (int c = 0; c < 3; ++c)
        number[std::size_t(f(j, c))] = 0;
    }
  std::vector<py::ssize_t> kept_vertices;
  for (py::ssize_t i = 0; i < n; ++i)
    if (number[std::size_t(i)] != dropped)
    {
      number[std::size_t(i)] = std::int32_t(kept_vertices.size());
      kept_vertices.push_back(i);
    }
  py::array_t<std::int32_t> new_faces = rows_array<std::int32_t>(py::ssize_t(kept_faces.size()), 3);
  auto to = new_faces.mutable_unchecked<2>();
  for (std::size_t k = 0; k < kept_faces.size(); ++k)
    for (int c = 0; c < 3; ++c)
      to(py::ssize_t(k), c) = number[std::size_t(f(kept_faces[k], c))];
  // Each per-vertex array, taken at the kept vertices by numpy.
  const py::object rows = py::cast(kept_vertices);
  const auto take = [&rows](const py::object& per_vertex) -> py::object {
    return per_vertex.is_none() ? py::object(py::none()) : py::object(per_vertex.attr("take")(rows, 0));
  };
  Mesh made{take(mesh.vertices), new_faces, take(mesh.colors)};
  made.normals = take(mesh.normals);
  made.densities = take(mesh.densities);
  made.distances = take(mesh.distances);
  made.spacing = mesh.spacing;
  return made;
}

} // namespace

PYBIND11_MODULE(_surfrecon, m)
{
  m.doc() = "Triangulated surfaces from scanned points: a Poisson implicit function fitted to "
            "oriented points, its zero set meshed by Delaunay refinement.";
  // Named as users import it, so that a traceback's line reads
  // "surfrecon.Error: ...".
  py::register_exception<Refusal>(m, "Error", PyExc_ValueError).attr("__module__") = "surfrecon";

  py::class_<Mesh> mesh_class(m, "Mesh",
                              "A triangle mesh: vertices (n, 3) float64, faces (m, 3) int32 indices into "
                              "them, colors (n, 3) uint8 or None; from reconstruct(), also normals, "
                              "densities, distances and spacing (None on a mesh made from arrays).");
  const py::object make = with_argument_lines("Mesh", &make_mesh, py::handle(), py::arg("vertices"),
                                                    py::arg("faces"), py::arg("colors") = py::none());
  mesh_class.def(py::init([make](py::args args, py::kwargs kwargs) { return make(*args, **kwargs).cast<Mesh>(); }),
                 "Mesh(vertices, faces, colors=None): a mesh from arrays, checked for shape.")
      .def_readonly("vertices", &Mesh::vertices)
      .def_readonly("faces", &Mesh::faces)
      .def_readonly("colors", &Mesh::colors)
      .def_readonly("normals", &Mesh::normals, "(n, 3) float64: each vertex's unit normal, facing the way "
                                               "the mesh faces (out of a closed part); None for a mesh made from arrays")
      .def_readonly("densities", &Mesh::densities, "(n,) float64: the points given per unit area (of their "
                                                   "coordinates) around each vertex; low where the mesh strays from them")
      .def_readonly("distances", &Mesh::distances, "(n,) float64: each vertex's distance to the nearest point "
                                                   "given, in the points' units")
      .def_readonly("spacing", &Mesh::spacing, "the average spacing of the points that the facet bounds "
                                               "were stated in, in the points' units")
      .def("__repr__", [](const Mesh& mesh) {
        return "<surfrecon.Mesh: " + std::to_string(py::len(mesh.vertices)) + " vertices, " +
               std::to_string(py::len(mesh.faces)) + " faces" +
               (mesh.colors.is_none() ? "" : ", coloured") + ">";
      });
  mesh_class.attr("summary") = with_argument_lines<true>(
      "summary",
      [](Mesh& mesh) {
        if (!mesh.summary)
          mesh.summary = summary_of_arrays(mesh);
        py::dict figures;
        figures["vertices"] = mesh.summary->vertices;
        figures["faces"] = mesh.summary->faces;
        figures["smallest_angle"] = mesh.summary->smallest_angle;
        figures["boundary_edges"] = mesh.summary->boundary_edges;
        figures["parts"] = mesh.summary->parts;
        figures["spacing"] = mesh.spacing;
        figures["seconds"] = mesh.seconds;
        return figures;
      },
      mesh_class,
      "The figures of the verbose summary as a dict: vertices, faces, smallest_angle (degrees), "
      "boundary_edges, parts; spacing and seconds ({stage: seconds, 'total': ...}) of the run, None "
      "for a mesh made from arrays.");
  mesh_class.attr("to_open3d") = with_argument_lines<true>(
      "to_open3d", &to_open3d, mesh_class,
      "The mesh as an open3d.geometry.TriangleMesh, with its vertex normals and colours where it has them.");
  mesh_class.attr("trimmed") = with_argument_lines<true>(
      "trimmed", &trimmed_mesh, mesh_class, py::kw_only(), py::arg("min_density") = py::none(),
      py::arg("max_distance") = py::none(),
      "The mesh without its vertices of a density below min_density or farther than max_distance from "
      "the points, and the faces on them: a hole the function closed far from the points, say. Vertices "
      "left on no face go too.");

  const Settings defaults;
  m.attr("reconstruct") = with_argument_lines(
      "reconstruct", &reconstruct_arrays, py::handle(), py::arg("points"), py::arg("normals") = py::none(),
      py::arg("colors") = py::none(), py::kw_only(), py::arg("angle") = defaults.angle,
      py::arg("radius") = defaults.radius, py::arg("distance") = defaults.distance,
      py::arg("spacing") = py::none(), py::arg("estimate_normals") = false, py::arg("viewpoint") = py::none(),
      py::arg("up") = py::none(), py::arg("inside") = false, py::arg("neighbours") = defaults.neighbours,
      py::arg("remove_outliers") = false, py::arg("fit_points") = py::none(), py::arg("threads") = py::none(),
      py::arg("seed") = py::none(), py::arg("verbose") = false,
      "Reconstructs the surface of points (n, 3), with their normals (n, 3) unless "
      "estimated, and colours (n, 3) if any; points may be an Open3D PointCloud, whose normals and "
      "colours are taken where none are given. The keywords are the command line's options; "
      "returns a Mesh. Raises surfrecon.Error with the command line's line.");
  m.attr("fitted_point_count") = with_argument_lines(
      "fitted_point_count",
      [](py::handle count, py::handle radius, py::handle distance, py::handle fit_points) {
        const py::int_ whole = whole_keyword(count, "count");
        Settings settings;
        settings.radius = real_keyword(radius, "radius");
        settings.distance = real_keyword(distance, "distance");
        const std::optional<std::size_t> points = fitting<std::size_t>(whole);
        if (!points)
          throw py::value_error("count must be a number of points, 0 or more (got " +
                                std::string(py::str(py::handle(whole))) + ")");
        if (const auto problem = out_of_range(settings))
          throw Refusal(with_keywords("Error: " + *problem));
        if (!fit_points.is_none())
          if (const auto problem = read_fit_points(std::string(py::str(fit_points)), settings.fit_points))
            throw Refusal(with_keywords("Error: " + *problem));
        return fitted_point_count(*points, settings);
      },
      py::handle(), py::arg("count"), py::kw_only(), py::arg("radius") = defaults.radius,
      py::arg("distance") = defaults.distance, py::arg("fit_points") = py::none(),
      "The number of points the function is fitted to, of a scan of `count` points, under "
      "these keywords: `count` itself where nothing is thinned.");
  m.attr("command_line_problem") = with_argument_lines(
      "command_line_problem", &command_line_problem, py::handle(), py::arg("options"),
      "The line, without \"Error: \", the command line refuses these options with, or None.");
  // The bound of threads=, for the tiling driver's check of its --threads.
  m.attr("most_threads") = Settings::most_threads;
  // The program's own escaping of a line's control characters and broken
  // UTF-8, for the tiling driver's lines, which name files as given.
  m.attr("printable") = with_argument_lines(
      "printable", [](const py::bytes& line) { return printable(std::string(line)); }, py::handle(),
      py::arg("line"));
  m.attr("read_points") = with_argument_lines(
      "read_points", &read_points_file, py::handle(), py::arg("path"), py::kw_only(),
      py::arg("columns") = py::none(),
      "Reads a point file as the command line does: (points, normals or None, colors or None). "
      "columns names a text file's columns as --columns does: \"x,y,z,i,r,g,b\" or a list of "
      "the names.");
  m.attr("write_mesh") = with_argument_lines(
      "write_mesh", &write_mesh_file, py::handle(), py::arg("path"), py::arg("mesh"),
      "Writes a mesh (vertices, faces and colors attributes) in the format of the path's "
      "extension, through a temporary file put in place once whole.");
}
