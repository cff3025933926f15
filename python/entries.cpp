// The module's entry points: reconstruct(), read_points() and the
// checks the tiling driver makes of its options before any work.

#include "entries.h"

#include "arrays.h"
#include "argument_lines.h"
#include "points/duplicates.h"
#include "keywords.h"
#include "mesh_type.h"
#include "core/messages.h"
#include "points/neighbours.h"
#include "run/options.h"
#include "core/processors.h"
#include "io/read.h"
#include "run/reconstruct.h"
#include "run.h"
#include "points/thin.h"
#include "surface/vertex_measures.h"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <malloc.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

using argument_lines::with_argument_lines;

namespace {

// An Open3D PointCloud (open3d.geometry.PointCloud), told by what it has,
// so that Open3D need not be imported to take one.
bool is_open3d_cloud(py::handle object)
{
  return !py::isinstance<py::array>(object) && py::hasattr(object, "points") &&
         py::hasattr(object, "has_normals") && py::hasattr(object, "has_colors");
}

// The arrays, checked, as the run's points.
Scan scan_of(const py::array_t<double>& positions, const std::optional<py::array_t<double>>& directions,
             const std::vector<Colour>& colours)
{
  const py::ssize_t n = positions.shape(0);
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

  return scan;
}

// The command line's run on the points, and its mesh as arrays with the
// run's measures.
Mesh mesh_of(Scan scan, const Settings& settings)
{
  const bool verbose = settings.feedback == Feedback::verbose;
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

// reconstruct(points, normals=None, colors=None, *, the table's keywords).
Mesh reconstruct_arrays(const py::args& args, const py::kwargs& kwargs)
{
  const argument_lines::Parameters& taken = reconstruct_parameters();
  if (const auto problem = argument_lines::argument_problem(taken, args, kwargs))
    throw py::type_error(*problem);
  const Arguments arguments = arguments_of(taken, args, kwargs);
  // A keyword of the wrong type is refused before anything else is looked
  // at, as when pybind11 converted them.
  Given_options typed = typed_keywords(arguments, args, kwargs);
  py::handle points = arguments.at("points"), normals = arguments.at("normals"), colors = arguments.at("colors");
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
  const Settings settings = settings_of(arguments, std::move(typed));
  std::vector<Colour> colours;
  if (!colors.is_none())
    colours = colours_of(colors, n);
  refuse_non_finite(positions, "the points");
  if (directions)
    refuse_non_finite(*directions, "the normals");
  if (n == 0)
    throw Run_error("no points in " + points_given);

  return mesh_of(scan_of(positions, directions, colours), settings);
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
    throw Run_error(with_keywords(*problem));
  if (const auto problem = columns_unusable_for(input))
    throw Run_error(with_keywords(*problem));
  return read;
}

py::tuple read_points_file(const std::filesystem::path& path, py::handle columns)
{
  const std::string name = path.string();
  const Columns named = columns_of(columns, name);
  // Its lines name --columns where they refuse a file's columns.
  Scan scan = run_released(false, name, true, [&](Progress&) { return read_points(name, named); });
  return scan_arrays(scan);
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
  const Parsed_command_line parsed = parse_command_line(int(argv.size()), argv.data());
  if (parsed.refusal.empty())
    return std::nullopt;
  return printable(parsed.refusal);
}

std::size_t fitted_points(py::handle count, py::handle radius, py::handle distance, py::handle fit_points)
{
  const py::int_ whole = whole_keyword(count, "count");
  Given_options given = {{"radius", shortest(real_keyword(radius, "radius"))},
                         {"distance", shortest(real_keyword(distance, "distance"))}};
  const std::optional<std::size_t> points = fitting<std::size_t>(whole);
  if (!points)
    throw py::value_error("count must be a number of points, 0 or more (got " +
                          std::string(py::str(py::handle(whole))) + ")");
  if (!fit_points.is_none())
    given["fit-points"] = py::str(fit_points);
  Settings settings;
  if (const auto problem = read_options(given, settings))
    throw Run_error(with_keywords(*problem));
  return fitted_point_count(*points, settings);
}

} // namespace

void bind_entries(py::module_& m)
{
  const Settings defaults;
  {
    // The signature is the docstring's first line, with the table's keywords.
    py::options options;
    options.disable_function_signatures();
    const std::string doc = reconstruct_doc();
    m.def("reconstruct", &reconstruct_arrays, py::doc(doc.c_str()));
  }
  m.attr("fitted_point_count") = with_argument_lines(
      "fitted_point_count", &fitted_points, py::handle(), py::arg("count"), py::kw_only(),
      py::arg("radius") = defaults.radius, py::arg("distance") = defaults.distance, py::arg("fit_points") = py::none(),
      "The number of points the function is fitted to, of a scan of `count` points, under "
      "these keywords: `count` itself where nothing is thinned.");
  m.attr("command_line_problem") = with_argument_lines(
      "command_line_problem", &command_line_problem, py::handle(), py::arg("options"),
      "The line, without \"Error: \", the command line refuses these options with, or None.");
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
