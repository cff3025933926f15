// The Python module's keywords: reconstruct()'s are the option table's,
// with its names, defaults, ranges and help, and are read into Settings
// by the command line's own readers, with the same checks and lines.
#pragma once

#include "argument_lines.h"
#include "run/option_table.h"
#include "core/settings.h"

#include <pybind11/pybind11.h>

#include <limits>
#include <map>
#include <optional>
#include <string>

namespace py = pybind11;

// A number keyword, taken as pybind11 takes a double, but for an int past
// the doubles' range: that is the infinity it rounds to, left to the range
// checks to refuse with their line, where pybind11 would raise TypeError
// of an unmatched signature for a value of the right type.
double real_keyword(py::handle value, const char* name);

// A whole-number keyword of any size (an int, or numpy's), its range left
// to the caller.
py::int_ whole_keyword(py::handle value, const char* name);

// `whole` as an unsigned type, where it fits.
template <typename Unsigned> std::optional<Unsigned> fitting(const py::int_& whole)
{
  if (whole < py::int_(0) || whole > py::int_(std::numeric_limits<Unsigned>::max()))
    return std::nullopt;
  return whole.cast<Unsigned>();
}

// reconstruct()'s parameters: points, normals and colors, then the table's
// keywords, in its order.
const argument_lines::Parameters& reconstruct_parameters();

// reconstruct()'s docstring: its signature with the defaults, and a line
// for each keyword with its range.
std::string reconstruct_doc();

// A call's arguments by name, each not given at its default.
typedef std::map<std::string, py::object> Arguments;
Arguments arguments_of(const argument_lines::Parameters& taken, const py::args& args, const py::kwargs& kwargs);

// The keywords of a number, a count or a flag as the command line's
// options' text: TypeError for a value of another type, as pybind11 raised
// it for a parameter of a declared type.
Given_options typed_keywords(const Arguments& arguments, const py::args& args, const py::kwargs& kwargs);

// The settings of reconstruct()'s keywords, `typed` read already: the
// options that exclude one another, the scanner's position and the up
// direction, and every value checked as the command line checks it.
Settings settings_of(const Arguments& arguments, Given_options typed);

// The table, for the tiling driver and the README: a dict an option.
py::list options_for_python();
