// The command line, turned into the run's settings.
#pragma once

#include "core/settings.h"

#include <optional>
#include <string>

struct Parsed_command_line
{
  Settings settings;
  // Set when the run ends here: 0 after --help or --version, 2 after a
  // command line that does not parse or holds a value out of range.
  std::optional<int> exit_status;
  // With status 2, what the line refusing the command line says (without
  // "Error: "), for the caller to print.
  std::string refusal;
};

Parsed_command_line parse_command_line(int argc, const char* const* argv);

// The default mesh name: the input's stem, then the bounds, written shortest,
// in the working directory: data/kitten.xyz -> kitten_poisson-20-30-0.375.off
std::string default_output_name(const Settings& settings);
