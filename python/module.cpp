// The Python module: the command line's run (the same stages, the same
// checks, the same lines) on numpy arrays. Every refusal is a
// surfrecon.Error carrying the line the command line prints, its options
// written as the keywords that set them; nothing is printed unless asked,
// the process is never ended, and Ctrl-C stops a run within a fraction of
// a second as KeyboardInterrupt.

#include "entries.h"
#include "core/failure.h"
#include "keywords.h"
#include "mesh_type.h"
#include "core/messages.h"
#include "run/nearest_name.h"

#include "argument_lines.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace py = pybind11;
using argument_lines::with_argument_lines;

PYBIND11_MODULE(_surfrecon, m)
{
  m.doc() = "Triangulated surfaces from scanned points: a Poisson implicit function fitted to "
            "oriented points, its zero set meshed by Delaunay refinement.";
  // The program's one failure, named as users import it, so that a
  // traceback's line reads "surfrecon.Error: ..." after the message alone.
  py::register_exception<Run_error>(m, "Error", PyExc_ValueError).attr("__module__") = "surfrecon";
  bind_mesh_type(m);
  bind_entries(m);
  // The option table, for the tiling driver's flags and the README's table.
  m.def("_options", &options_for_python, "The command line's options, a dict each, as the program states them.");
  m.def("_nearest_name", [](const std::string& given, const std::vector<std::string>& names) {
    return nearest_name(given, names);
  }, py::arg("given"), py::arg("names"), "The name of `names` that `given` misspells, or None.");
  // The program's own escaping of a line's control characters and broken
  // UTF-8, for the tiling driver's lines, which name files as given.
  m.attr("printable") = with_argument_lines(
      "printable", [](const py::bytes& line) { return printable(std::string(line)); }, py::handle(),
      py::arg("line"));
  // The program's one formatting of a failure's line, for the driver's.
  m.attr("error_line") = with_argument_lines(
      "error_line", [](const py::bytes& message) { return error_line(std::string(message)); },
      py::handle(), py::arg("message"));
}
