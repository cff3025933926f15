// The Python module's entry points: reconstruct(), fitted_point_count(),
// read_points(), write_mesh() and the driver's command_line_problem().
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void bind_entries(py::module_& m);
