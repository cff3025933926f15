// The command line, turned into the run's settings.
#pragma once

#include "core/settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct Parsed_command_line
{
  Settings settings;
  // Set when the run ends here: 0 after --help or --version, 2 after a
  // command line that does not parse or holds a value out of range.
  std::optional<int> exit_status;
};

Parsed_command_line parse_command_line(int argc, const char* const* argv);

// The default mesh name: the input's stem, then the bounds, written shortest,
// in the working directory: data/kitten.xyz -> kitten_poisson-20-30-0.375.off
std::string default_output_name(const Settings& settings);

// The checks of the values, shared with the Python module, whose messages
// are these with the options written as its keywords.

// One line, naming the option, for a bound or a neighbour count the run
// cannot use.
std::optional<std::string> out_of_range(const Settings& settings);

// --fit-points: "all", or a whole number of at least
// Settings::fewest_fit_points, into `fit_points`; else the line saying so.
std::optional<std::string> read_fit_points(const std::string& text, std::size_t& fit_points);

// --threads: a whole number from 1 to Settings::most_threads, into
// `threads`; else the line saying so.
std::optional<std::string> read_threads(const std::string& text, unsigned int& threads);

// --seed: a whole number from 0 to Settings::most_seed, into `seed`; else
// the line saying so.
std::optional<std::string> read_seed(const std::string& text, std::uint32_t& seed);

// A --spacing given as 0 or less: 0 in Settings is the one measured.
std::string spacing_is_no_length(double spacing);

inline const std::string neighbours_need_estimate =
    "--neighbours requires --estimate-normals, --viewpoint, --up or --inside";
inline const std::string up_is_no_direction = "--up must be a direction, not 0,0,0";
