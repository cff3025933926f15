/*
 * Turns Python arguments into the text form of the command line's options, so that read_options()
 * parses and checks both alike. A call goes through arguments_of(), which fills in defaults, then
 * typed_keywords(), which writes numbers, counts and flags as text, then settings_of(), which adds
 * positions, directions and texts and reads the whole. Refusals worded for the command line pass
 * through with_keywords(), which renames options as keywords. The parameter list, the docstring
 * and the defaults all come from the option table, so an option marked for the module there
 * appears in each of them.
 */
#include "keywords.h"

#include "arrays.h"
#include "core/failure.h"
#include "core/messages.h"
#include "run.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

std::string type_name(py::handle value) { return std::string(py::str(py::type::of(value).attr("__name__"))); }

// reconstruct()'s keywords, in the table's order.
std::vector<const Option*> module_options()
{
  // The pointers lead into option_table(), so that has to be one lasting table and not a copy made
  // for the call.
  std::vector<const Option*> taken;
  for (const Option& option : option_table())
    if (option.module)
      taken.push_back(&option);
  return taken;
}

const Option& option_of_keyword(const std::string& keyword)
{
  for (const Option* option : module_options())
    if (option->keyword == keyword)
      return *option;
  // Reached when a name in the parameter list has no module option behind it; an option outside
  // the module counts as missing too.
  throw std::out_of_range("no keyword " + keyword);
}

// A keyword's default as Python holds it: the table's number for a number
// or a count, False for a flag, and None where the run decides (a default
// that is no number: "measured", "by rule").
py::object keyword_default(const Option& option)
{
  if (option.kind == Option::flag)
    return py::bool_(false);
  // strtod() gives 0 for text that is no number, so a zero is believed only where the text is
  // exactly "0": "measured" reads as 0 and falls through to None, while "0" stays a number.
  if (option.kind == Option::real || option.kind == Option::whole)
    if (const auto number = std::strtod(option.default_text.c_str(), nullptr);
        number != 0 || option.default_text == "0")
      return option.kind == Option::real ? py::object(py::float_(number)) : py::object(py::int_(long(number)));
  return py::none();
}

// Whether a keyword counts as given: a flag set, an up of True or a
// direction, any other value but None.
bool present(const Arguments& arguments, const Option& option)
{
  // at() throws for a name without an entry, so this relies on arguments_of() having filled in the
  // keyword, given or not.
  const py::object& value = arguments.at(option.keyword);
  if (value.is_none())
    return false;
  // up=False is therefore the same as no up at all, while a tuple for up goes on to count as
  // given.
  if (option.kind == Option::flag || (option.kind == Option::direction && py::isinstance<py::bool_>(value)))
    return value.cast<bool>();
  return true;
}

std::string triple_text(const std::array<double, 3>& where)
{
  return shortest(where[0]) + "," + shortest(where[1]) + "," + shortest(where[2]);
}

// A position or direction keyword as --viewpoint or --up takes it; the
// line refusing one that is not three numbers.
std::string facing_text(const Option& option, py::handle value)
{
  // settings_of() asks only for options that are present(), which False is not, so a bool here is
  // True.
  if (option.kind == Option::direction && py::isinstance<py::bool_>(value))
    return "0,0,1";
  if (const auto where = three_numbers_of(value))
    return triple_text(*where);
  if (option.kind == Option::position)
    throw Run_error(option.keyword + " takes the scanner's position as (x, y, z), three numbers (got " +
                    std::string(py::repr(value)) + ")");
  throw Run_error(option.keyword + " takes a direction as (x, y, z), three numbers, or True for (0, 0, 1) (got " +
                  std::string(py::repr(value)) + ")");
}

} // namespace

double real_keyword(py::handle value, const char* name)
{
  // None and str fail this check. A type that passes it but has no real value, such as complex,
  // fails in the conversion and ends at the same TypeError below.
  if (PyNumber_Check(value.ptr()))
  {
    const double real = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a real value and the mark of a failure; only a pending Python error tells them
    // apart.
    if (!(real == -1.0 && PyErr_Occurred()))
      return real;
    // The kind of error has to be read before it is cleared, and cleared before the comparison
    // below calls into Python again. 10**400 comes out as HUGE_VAL and -10**400 as -HUGE_VAL.
    const bool huge_int = PyErr_ExceptionMatches(PyExc_OverflowError) && PyLong_Check(value.ptr());
    PyErr_Clear();
    if (huge_int)
      return value < py::int_(0) ? -HUGE_VAL : HUGE_VAL;
  }
  throw py::type_error(std::string(name) + " must be a number, not " +
                       type_name(value));
}

// pybind11's own conversion to an unsigned type refuses a negative or huge
// one as TypeError.
py::int_ whole_keyword(py::handle value, const char* name)
{
  // Asking for an index takes ints and numpy's integers but refuses 3.0, which would otherwise
  // lose its type unnoticed. PyNumber_Index() returns a new reference, which the int_ takes over.
  if (!PyFloat_Check(value.ptr()) && PyIndex_Check(value.ptr()))
    if (PyObject* whole = PyNumber_Index(value.ptr()))
      return py::reinterpret_steal<py::int_>(whole);
  // An index method that raised leaves its error pending; it must go before another is thrown.
  PyErr_Clear();
  throw py::type_error(std::string(name) + " must be a whole number, not " +
                       type_name(value));
}

// Walks the line once from the left; at each "--" the first entry that matches is replaced, and
// all other text is copied as it stands.
std::string with_keywords(const std::string& line)
{
  // Whole options only, the longer spellings first.
  static const std::vector<std::pair<std::string, std::string>> keywords = [] {
    // These two phrases stay in front because the first match wins: a bare "--up" tried earlier
    // would take "--up (airborne" and lose the "=True". The sort below starts after them for that
    // reason.
    std::vector<std::pair<std::string, std::string>> made = {{"--viewpoint X,Y,Z", "viewpoint=(x, y, z)"},
                                                             {"--up (airborne", "up=True (airborne"}};
    for (const Option& option : option_table())
      if (!option.keyword.empty())
        made.emplace_back("--" + option.name, option.keyword + (option.kind == Option::flag ? "=True" : ""));
    std::stable_sort(made.begin() + 2, made.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return made;
  }();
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
        // A small letter or a hyphen next means that the line names a longer option, so "--up"
        // does not match inside "--up-axis". The cast keeps islower() defined for bytes above 127.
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

const argument_lines::Parameters& reconstruct_parameters()
{
  static const argument_lines::Parameters taken = [] {
    // The arrays' names come before the options' because arguments_of() tells by position which
    // names have no default in the table.
    argument_lines::Parameters made{"reconstruct", {"points", "normals", "colors"}, 3, 1};
    for (const Option* option : module_options())
      made.names.push_back(option->keyword);
    return made;
  }();
  return taken;
}

std::string reconstruct_doc()
{
  std::string signature = "reconstruct(points, normals=None, colors=None, *", lines;
  for (const Option* option : module_options())
  {
    // Written with repr() from the same objects that arguments_of() fills in, so the signature
    // shows the defaults a call gets.
    signature += ", " + option->keyword + "=" + std::string(py::repr(keyword_default(*option)));
    const std::string range = range_of(*option, option->keyword);
    lines += "\n  " + option->keyword + ": " + with_keywords(option->help) + (range.empty() ? "" : "; " + range);
  }
  return signature + ") -> Mesh\n\n"
         "Reconstructs the surface of points (n, 3), with their normals (n, 3) unless estimated, and "
         "colours (n, 3) if any; points may be an Open3D PointCloud, whose normals and colours are taken "
         "where none are given. The keywords are the command line's options; returns a Mesh. Raises "
         "surfrecon.Error with the command line's line.\n" + lines;
}

// Expects a call that argument_problem() has passed: an unknown keyword is ignored here, and a
// positional value wins over a keyword of the same name. For reconstruct(p, colors=c), points is
// p, normals is None, colors is c and the rest have the table's defaults.
Arguments arguments_of(const argument_lines::Parameters& taken, const py::args& args, const py::kwargs& kwargs)
{
  Arguments arguments;
  for (std::size_t i = 0; i < taken.names.size(); ++i)
  {
    const std::string& name = taken.names[i];
    if (i < args.size())
      arguments[name] = args[i];
    else if (kwargs.contains(name))
      arguments[name] = kwargs[py::str(name)];
    else
      arguments[name] = i < taken.positional ? py::object(py::none()) : keyword_default(option_of_keyword(name));
  }
  return arguments;
}

Given_options typed_keywords(const Arguments& arguments, const py::args& args, const py::kwargs& kwargs)
{
  std::vector<std::pair<std::string, std::string>> flags;
  for (const Option* option : module_options())
    if (option->kind == Option::flag)
      flags.emplace_back(option->keyword, "bool");
  Given_options given;
  for (const Option* option : module_options())
  {
    // A real is written out even at its default, and None is let by only where None is the
    // default. A count has no such exception, so a whole option of the module needs a number as
    // its default in the table.
    const py::object& value = arguments.at(option->keyword);
    if (option->kind == Option::flag)
    {
      // Loaded with conversion on: None reads as False and an int by its truth, but a str is
      // refused.
      py::detail::make_caster<bool> flag;
      if (!flag.load(value, true))
        throw py::type_error("reconstruct() cannot take arguments of the types " +
                             argument_lines::argument_types(args, kwargs) + argument_lines::typed_list(flags));
      // A flag's entry has no value, its presence is what sets it; one that is False must be left
      // out.
      if (py::detail::cast_op<bool>(flag))
        given[option->name] = "";
    }
    else if (option->kind == Option::real && !(value.is_none() && keyword_default(*option).is_none()))
      given[option->name] = shortest(real_keyword(value, option->keyword.c_str()));
    else if (option->kind == Option::whole)
    {
      // One other than the default counts as given, as the option on the
      // command line: neighbours given alone are refused.
      const py::int_ whole = whole_keyword(value, option->keyword.c_str());
      if (!whole.equal(keyword_default(*option)))
        given[option->name] = std::string(py::str(py::handle(whole)));
    }
  }
  return given;
}

Settings settings_of(const Arguments& arguments, Given_options given)
{
  // Tested on the Python values, so that a flag at False or a keyword at None excludes nothing.
  for (const auto& [first, second] : option_exclusions())
    if (present(arguments, option_named(first)) && present(arguments, option_named(second)))
      throw Run_error(option_named(first).keyword + " excludes " + option_named(second).keyword);
  // The kinds that typed_keywords() left out; one not given gets no entry, and read_options() sees
  // it as absent.
  for (const Option* option : module_options())
    if ((option->kind == Option::position || option->kind == Option::direction || option->kind == Option::text) &&
        present(arguments, *option))
    {
      const py::object& value = arguments.at(option->keyword);
      given[option->name] = option->kind == Option::text ? std::string(py::str(value)) : facing_text(*option, value);
    }
  Settings settings;
  // Every stage's lines name the points by the settings' input, which on
  // the command line is the file read.
  settings.input = points_given;
  if (const auto problem = read_options(given, settings))
    throw Run_error(with_keywords(*problem));
  // Set after read_options(), so it overrides whatever feedback the reading left: quiet unless
  // verbose was asked for.
  settings.feedback = given.count("verbose") ? Feedback::verbose : Feedback::quiet;
  return settings;
}

py::list options_for_python()
{
  py::list options;
  // Indexed by the option's kind, so the names must keep the order of Option's enumerators, and a
  // new kind needs its name here.
  static const char* const kinds[] = {"file", "real", "whole", "flag", "text", "position", "direction"};
  for (const Option& option : option_table())
  {
    py::list excludes;
    // A pair is held once but reported from both sides: for (a, b), a's entry lists b and b's
    // lists a.
    for (const auto& [first, second] : option_exclusions())
      if (option.name == first || option.name == second)
        excludes.append(option.name == first ? second : first);
    py::dict entry;
    entry["name"] = option.name;
    entry["short_name"] = option.short_name;
    entry["keyword"] = option.keyword;
    entry["module"] = option.module;
    entry["kind"] = kinds[option.kind];
    entry["value_name"] = option.value_name;
    entry["default"] = option.default_text;
    // A missing bound is None, to keep it apart from a bound of 0.
    entry["lowest"] = option.lowest ? py::object(py::float_(*option.lowest)) : py::object(py::none());
    entry["highest"] = option.highest ? py::object(py::float_(*option.highest)) : py::object(py::none());
    entry["above"] = option.above;
    entry["range"] = range_of(option);
    entry["help"] = option.help;
    entry["driver"] = option.driver;
    entry["excludes"] = excludes;
    options.append(entry);
  }
  return options;
}
