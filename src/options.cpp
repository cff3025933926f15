#include "options.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>

namespace {

// The shortest text that reads back as the same double: 20, 0.375, 0.1.
std::string shortest(double value)
{
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The facet bounds that give a mesh, in average spacings, as measured on
// spheres, a torus, an open terrain and the sample (100 to 25,000 points).
// Finer sizes than half a spacing grow the mesh past its vertex limit or
// never settle (0.1 and below ran for minutes); distances below 0.05 did the
// same or failed an assertion of the library (0.03 on the torus). Above a
// million spacings a bound no longer shapes the mesh, and near 1e300 its
// square overflows and the mesher never ends.
constexpr double smallest_radius = 0.5;
constexpr double smallest_distance = 0.05;
constexpr double largest_bound = 1e6;

std::optional<std::string> outside_bounds(const char* option, double value, double smallest)
{
  if (value >= smallest && value <= largest_bound)
    return std::nullopt;
  return std::string(option) + " must be between " + shortest(smallest) + " and " +
         shortest(largest_bound) + " average spacings (got " + shortest(value) +
         "); outside that range the mesher never settles or ignores it";
}

// One line, naming the option, for a value the run cannot use.
std::optional<std::string> out_of_range(const Settings& settings)
{
  if (!(settings.angle > 0 && settings.angle <= 30))
    return "--angle must be above 0 and at most 30 degrees (got " + shortest(settings.angle) +
           "); above 30 the refinement may never end";
  if (const auto problem = outside_bounds("--radius", settings.radius, smallest_radius))
    return problem;
  if (const auto problem = outside_bounds("--distance", settings.distance, smallest_distance))
    return problem;
  if (!(settings.neighbours >= 6 && settings.neighbours <= 1000))
    return "--neighbours must be between 6 and 1000 (got " + std::to_string(settings.neighbours) +
           ")";
  return std::nullopt;
}

} // namespace

std::string default_output_name(const Settings& settings)
{
  return std::filesystem::path(settings.input).stem().string() + "_poisson-" +
         shortest(settings.angle) + "-" + shortest(settings.radius) + "-" +
         shortest(settings.distance) + ".off";
}

Parsed_command_line parse_command_line(int argc, const char* const* argv)
{
  Parsed_command_line parsed;
  Settings& settings = parsed.settings;
  bool quiet = false, verbose = false;

  CLI::App app("Reconstructs a triangulated surface from oriented points (points with normals).\n"
               "With no arguments, reads data/kitten.xyz and writes kitten_poisson-20-30-0.375.off.",
               "surfrecon");
  app.add_option("INPUT", settings.input,
                 "points with normals: .xyz or .pwn (text), .ply (ascii or binary), .off")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("-o,--output", settings.output,
                 "mesh file: .off, .ply (binary), .obj or .stl; default: "
                 "INPUT's stem + _poisson-ANGLE-RADIUS-DISTANCE.off in the working directory")
      ->type_name("FILE");
  app.add_option("--angle", settings.angle, "smallest facet angle in degrees, above 0, at most 30")
      ->type_name("DEG")
      ->capture_default_str();
  app.add_option("--radius", settings.radius,
                 "largest facet size, in average spacings of the points, " + shortest(smallest_radius) +
                     " to " + shortest(largest_bound))
      ->type_name("R")
      ->capture_default_str();
  app.add_option("--distance", settings.distance,
                 "largest distance from facets to the surface, in average spacings, " +
                     shortest(smallest_distance) + " to " + shortest(largest_bound))
      ->type_name("D")
      ->capture_default_str();
  CLI::Option* estimate_flag = app.add_flag(
      "--estimate-normals", settings.estimate_normals,
      "estimate a normal for every point from its neighbours and orient them consistently, "
      "replacing any the file has");
  app.add_option("--neighbours", settings.neighbours,
                 "neighbours each estimated normal is fitted to, 6 to 1000")
      ->type_name("K")
      ->capture_default_str()
      ->needs(estimate_flag);
  app.add_flag("--remove-outliers", settings.remove_outliers,
               "drop the points that lie off the surface, with no neighbours near them, "
               "before the checks");
  CLI::Option* quiet_flag = app.add_flag("-q,--quiet", quiet, "print nothing but errors");
  app.add_flag("-v,--verbose", verbose, "print each stage and a summary, into any stream")
      ->excludes(quiet_flag);
  app.set_version_flag("--version", "surfrecon " SURFRECON_VERSION);

  try
  {
    app.parse(argc, argv);
  }
  catch (const CLI::CallForHelp&)
  {
    std::cout << app.help();
    parsed.exit_status = 0;
    return parsed;
  }
  catch (const CLI::CallForVersion&)
  {
    std::cout << "surfrecon " SURFRECON_VERSION << std::endl;
    parsed.exit_status = 0;
    return parsed;
  }
  catch (const CLI::ParseError& error)
  {
    std::cerr << "Error: " << error.what() << "; see surfrecon --help" << std::endl;
    parsed.exit_status = 2;
    return parsed;
  }
  if (const auto problem = out_of_range(settings))
  {
    std::cerr << "Error: " << *problem << std::endl;
    parsed.exit_status = 2;
    return parsed;
  }

  if (settings.output.empty())
    settings.output = default_output_name(settings);
  settings.feedback = verbose                           ? Feedback::verbose
                      : !quiet && isatty(STDERR_FILENO) ? Feedback::stages
                                                        : Feedback::quiet;
  return parsed;
}
