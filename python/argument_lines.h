// Lines for the arguments a bound function cannot take. pybind11's own
// lists every value given, whole arrays among them, and names no keyword
// misspelt; these name the keyword, the nearest real one, or the types at
// fault, in one line.
#pragma once

#include "run/nearest_name.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace argument_lines {

namespace py = pybind11;

// What a function takes, from the annotations it is bound with, for the
// lines that refuse its arguments: pybind11's own lists every value given,
// whole arrays among them.
struct Parameters
{
  std::string function;
  std::vector<std::string> names;
  std::size_t positional = 0; // the names before *
  std::size_t required = 0;   // the names without a default, all positional
};

template <class... Extra> Parameters parameters_of(const std::string& function, const Extra&... extra)
{
  Parameters taken;
  taken.function = function;
  bool keywords_only = false;
  const auto note = [&](const auto& annotation) {
    typedef std::decay_t<decltype(annotation)> Annotation;
    if constexpr (std::is_same_v<Annotation, py::kw_only>)
      keywords_only = true;
    else if constexpr (std::is_base_of_v<py::arg, Annotation>)
    {
      taken.names.emplace_back(annotation.name);
      taken.positional += !keywords_only;
      taken.required += std::is_same_v<Annotation, py::arg>;
    }
  };
  (note(extra), ...);
  return taken;
}

inline std::string joined(const std::vector<std::string>& names, std::size_t from, std::size_t to)
{
  std::string text;
  for (std::size_t i = from; i < to; ++i)
    text += (i > from ? ", " : "") + names[i];
  return text;
}

// The line refusing a call of `taken` with these arguments by their names
// and number, or nothing where those are right.
inline std::optional<std::string> argument_problem(const Parameters& taken, const py::args& args,
                                                   const py::kwargs& kwargs)
{
  const std::string function = taken.function + "()";
  if (taken.names.empty() && (args.size() > 0 || kwargs.size() > 0))
    return function + " takes no arguments";
  for (const auto& [key, value] : kwargs)
  {
    const std::string given = py::str(key);
    if (std::find(taken.names.begin(), taken.names.end(), given) != taken.names.end())
      continue;
    const auto meant = nearest_name(given, taken.names);
    return function + " got an unexpected keyword '" + given + "'; " +
           (meant ? "did you mean '" + *meant + "'?" : "it takes " + joined(taken.names, 0, taken.names.size()));
  }
  if (args.size() > 0 && taken.positional == 0)
    return function + " takes keywords only (" + joined(taken.names, 0, taken.names.size()) + "), not " +
           std::to_string(args.size()) + " positional argument" + (args.size() == 1 ? "" : "s");
  if (args.size() > taken.positional)
    return function + " takes at most " + std::to_string(taken.positional) + " positional arguments (" +
           joined(taken.names, 0, taken.positional) + "), not " + std::to_string(args.size()) +
           (taken.names.size() > taken.positional ? "; give the others by keyword" : "");
  for (std::size_t i = 0; i < args.size(); ++i)
    if (kwargs.contains(taken.names[i]))
      return function + " got " + taken.names[i] + " twice, by position and by keyword";
  for (std::size_t i = args.size(); i < taken.required; ++i)
    if (!kwargs.contains(taken.names[i]))
      return function + " needs " + taken.names[i];
  return std::nullopt;
}

// The types of the arguments given, as "(ndarray, ndarray, up=str)".
inline std::string argument_types(const py::args& args, const py::kwargs& kwargs)
{
  std::string text;
  const auto type_name = [](py::handle value) { return std::string(py::str(py::type::of(value).attr("__name__"))); };
  for (py::handle value : args)
    text += (text.empty() ? "" : ", ") + type_name(value);
  for (const auto& [key, value] : kwargs)
    text += (text.empty() ? "" : ", ") + std::string(py::str(key)) + "=" + type_name(value);
  return "(" + text + ")";
}

// Parameters and the one type each takes, as "; estimate_normals and
// verbose take a bool".
inline std::string typed_list(const std::vector<std::pair<std::string, std::string>>& typed)
{
  std::string text;
  for (std::size_t i = 0; i < typed.size(); ++i)
  {
    text += (i == 0 ? "; " : i + 1 == typed.size() ? " and " : ", ") + typed[i].first;
    if (i + 1 == typed.size() || typed[i + 1].second != typed[i].second)
      text += (i > 0 && typed[i - 1].second == typed[i].second ? " take a " : " takes a ") + typed[i].second;
  }
  return text;
}

// Of pybind11's line refusing arguments, its signature's parameters of a
// declared type (the others take any object and check it themselves), as
// "; estimate_normals and verbose take a bool".
inline std::string typed_parameters(const std::string& line)
{
  const std::size_t from = line.find("1. ("), to = line.find(") -> ", from);
  if (from == std::string::npos || to == std::string::npos)
    return "";
  std::istringstream parameters(line.substr(from + 4, to - from - 4));
  std::vector<std::pair<std::string, std::string>> typed;
  for (std::string parameter; std::getline(parameters, parameter, ',');)
  {
    parameter.erase(0, parameter.find_first_not_of(' '));
    const std::size_t colon = parameter.find(": ");
    if (colon == std::string::npos)
      continue;
    const std::string type = parameter.substr(colon + 2, parameter.find(' ', colon + 2) - colon - 2);
    if (type != "handle" && type != "object" && parameter.compare(0, colon, "self") != 0)
      typed.emplace_back(parameter.substr(0, colon), type);
  }
  return typed_list(typed);
}

// `function` bound with `extra` (its py::arg names, kw_only, a docstring),
// but refusing arguments it cannot take with one line that names the
// keyword or the types at fault, never their values. `method` is the class
// of a method, whose first argument is its object.
template <bool is_method = false, class Function, class... Extra>
py::object with_argument_lines(const char* name, Function&& function, py::handle method, const Extra&... extra)
{
  const Parameters taken = parameters_of(name, extra...);
  // Held as an object: a cpp_function copied would be taken for a
  // function to wrap.
  py::object inner;
  if constexpr (is_method)
    inner = py::cpp_function(std::forward<Function>(function), py::name(name), py::is_method(method), extra...);
  else
    inner = py::cpp_function(std::forward<Function>(function), py::name(name), extra...);
  // `self` is a method's object, no argument of its own; None for a function.
  const auto call = [inner, taken](py::object self, const py::args& args, const py::kwargs& kwargs) {
    if (const auto problem = argument_problem(taken, args, kwargs))
      throw py::type_error(*problem);
    try
    {
      return is_method ? inner(self, *args, **kwargs) : inner(*args, **kwargs);
    }
    catch (py::error_already_set& error)
    {
      // pybind11's line for a value of a type it could not convert: the
      // values' types in place of the values, and the parameters that take
      // only one type.
      const std::string line = py::str(error.value());
      if (!error.matches(PyExc_TypeError) || line.find("incompatible function arguments") == std::string::npos)
        throw;
      throw py::type_error(taken.function + "() cannot take arguments of the types " +
                           argument_types(args, kwargs) + typed_parameters(line));
    }
  };
  // The docstring is the inner function's, whose first line is its real
  // signature, not (*args, **kwargs).
  const std::string doc = py::str(inner.attr("__doc__"));
  py::options options;
  options.disable_function_signatures();
  if constexpr (is_method)
    return py::cpp_function([call](py::object self, py::args args, py::kwargs kwargs) { return call(self, args, kwargs); },
                            py::name(name), py::is_method(method), py::doc(doc.c_str()));
  return py::cpp_function([call](py::args args, py::kwargs kwargs) { return call(py::none(), args, kwargs); },
                          py::name(name), py::doc(doc.c_str()));
}

} // namespace argument_lines
