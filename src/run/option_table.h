// The run's options, stated once: the command line's options and their
// checks, the Python module's keywords, the tiling driver's flags and the
// README's table of options are all made from this table.
#pragma once

#include "core/settings.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct Option
{
  enum Kind
  {
    file,       // INPUT, the one positional argument
    real,       // a number
    whole,      // a whole number, of a count with a default (the module takes an int)
    flag,       // given or not
    text,       // a word read by its own rule: a file's name, columns, a count or "all", a count
                // without a default (the module takes any value, as its text)
    position,   // X,Y,Z
    direction,  // [X,Y,Z]: alone it means 0,0,1
  };
  // The command line's name without its dashes ("fit-points"), with a
  // short form where it has one ("o": -o).
  std::string name = {};
  std::string short_name = {};
  // The module's keyword ("fit_points"); empty where it has none.
  std::string keyword = {};
  bool module = false;   // reconstruct() takes it
  Kind kind = text;
  std::string value_name = {};   // "N|all"
  std::string default_text = {}; // as --help and the README state it
  // The range a value must lie in, ends included but for the lowest where
  // `above`; none for an option without one.
  std::optional<double> lowest = {}, highest = {};
  bool above = false;
  // The line refusing a value out of range reads "--NAME " + must +
  // " (got VALUE)" + why, {lowest} and {highest} standing for the ends;
  // must_below, where given, in place of must for a value at or under the lowest.
  std::string must = {};
  std::string why = {};
  std::string must_below = {};
  std::string help = {}; // one line, the same everywhere
  bool driver = false;     // the tiling driver takes it and hands it to each tile's run
  // Reads the value's text into the settings; the line refusing it, or none.
  std::optional<std::string> (*read)(const Option& option, const std::string& value, Settings& settings) = nullptr;
};

const std::vector<Option>& option_table();

// The entry for --`name`; throws std::out_of_range for a name the table lacks.
const Option& option_named(const std::string& name);

// The options that exclude one another, as (given, excluded) names.
const std::vector<std::pair<const char*, const char*>>& option_exclusions();

// The line refusing `got` for `option`, out of its range.
std::string out_of_range_line(const Option& option, const std::string& got, bool below = false);

// The range as the help and the README state it ("0 < DEG ≤ 30"), of the
// value named `value` (by default the option's value name); empty for an
// option without one.
std::string range_of(const Option& option, std::string value = "");

// Whether `value` lies in the option's range.
bool within(const Option& option, double value);

// Three numbers, "X,Y,Z", as --viewpoint and --up take them.
std::optional<std::array<double, 3>> three_numbers(const std::string& text);

// The options given, by name, with their values' text ("" for a flag).
typedef std::map<std::string, std::string> Given_options;

// Reads what was given into `settings`, in the table's order, with the
// checks that join options after: the first line refusing them, or none.
// The line names the options as the command line spells them.
std::optional<std::string> read_options(const Given_options& given, Settings& settings);
