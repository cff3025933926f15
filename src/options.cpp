/*
 * Turns the command line into a Settings value, or into an exit status when the run should stop
 * there. CLI11 writes the options straight into the settings; the values are then checked in a
 * second step, because their ranges are not declared to the parser. The checks return their
 * message as an optional string, empty when the value is usable, and the parser function does the
 * printing. The output name and the feedback level are worked out last, since they depend on the
 * accepted values.
 */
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
  // The shortest form of a double takes at most 24 characters, so 32 always suffice. to_chars
  // writes no terminating zero; the end pointer it returns bounds the string.
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// One line, naming the option, for a value the run cannot use.
std::optional<std::string> out_of_range(const Settings& settings)
{
  // The test states the good range and negates it, so that NaN, which fails every comparison, is
  // rejected as well.
  if (!(settings.angle > 0 && settings.angle <= 30))
    return "--angle must be above 0 and at most 30 degrees (got " + shortest(settings.angle) +
           "); above 30 the refinement may never end";
  // Infinity passes the comparison with 0 and needs the isfinite test.
  if (!(settings.radius > 0 && std::isfinite(settings.radius)))
    return "--radius must be a number above 0 (got " + shortest(settings.radius) + ")";
  if (!(settings.distance > 0 && std::isfinite(settings.distance)))
    return "--distance must be a number above 0 (got " + shortest(settings.distance) + ")";
  if (!(settings.neighbours >= 6 && settings.neighbours <= 1000))
    return "--neighbours must be between 6 and 1000 (got " + std::to_string(settings.neighbours) +
           ")";
  return std::nullopt;
}

// --fit-points: "all", or a whole number of at least Settings::fewest_fit_points.
std::optional<std::string> read_fit_points(const std::string& text, std::size_t& fit_points)
{
  if (text == "all")
  {
    fit_points = Settings::fit_all;
    return std::nullopt;
  }
  // from_chars takes no leading space or sign, so "-5" and "+5" fail. It stops at the first
  // character that is no digit: "5000k" reads as 5000 with the end pointer on the k, which the
  // pointer test catches. A number too large for the type sets `ec`.
  unsigned long long count = 0;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), count);
  if (read.ec != std::errc() || read.ptr != text.data() + text.size() ||
      count < Settings::fewest_fit_points)
    return "--fit-points must be all or a whole number of at least " +
           std::to_string(Settings::fewest_fit_points) + " (got " + text + ")";
  fit_points = std::size_t(count);
  return std::nullopt;
}

} // namespace

// Only the last extension and the directories go: data/scan.v2.ply at 20, 30 and 0.375 gives
// scan.v2_poisson-20-30-0.375.off.
std::string default_output_name(const Settings& settings)
{
  return std::filesystem::path(settings.input).stem().string() + "_poisson-" +
         shortest(settings.angle) + "-" + shortest(settings.radius) + "-" +
         shortest(settings.distance) + ".off";
}

// Help and version set exit_status to 0, errors set it to 2; the last return leaves it as
// constructed, and only there are the settings checked and complete.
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
  app.add_option("--radius", settings.radius, "largest facet size, in average spacings of the points")
      ->type_name("R")
      ->capture_default_str();
  app.add_option("--distance", settings.distance,
                 "largest distance from facets to the surface, in average spacings")
      ->type_name("D")
      ->capture_default_str();
  CLI::Option* estimate_flag = app.add_flag(
      "--estimate-normals", settings.estimate_normals,
      "estimate a normal for every point from its neighbours and orient them consistently, "
      "replacing any the file has");
  // Given without --estimate-normals, this option is a parse error.
  app.add_option("--neighbours", settings.neighbours,
                 "neighbours each estimated normal is fitted to, 6 to 1000")
      ->type_name("K")
      ->capture_default_str()
      ->needs(estimate_flag);
  app.add_flag("--remove-outliers", settings.remove_outliers,
               "drop the points that lie off the surface, with no neighbours near them, "
               "before the checks");
  // Kept as text because it may be a word or a number. It stays empty when the option is absent,
  // and settings.fit_points then keeps its default.
  std::string fit_points;
  app.add_option("--fit-points", fit_points,
                 "points the function is fitted to: all, or about N (at least " +
                     std::to_string(Settings::fewest_fit_points) +
                     "); by default a scan denser than its mesh can show is thinned")
      ->type_name("N|all");
  CLI::Option* quiet_flag = app.add_flag("-q,--quiet", quiet, "print nothing but errors");
  app.add_flag("-v,--verbose", verbose, "print each stage and a summary, into any stream")
      ->excludes(quiet_flag);
  app.set_version_flag("--version", "surfrecon " SURFRECON_VERSION);

  // CLI11 reports help and version as exceptions derived from ParseError, so their handlers must
  // come before the general one, or --help would end as an error with status 2.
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
  // Only the first problem is reported, and the fit points are read only once the other values
  // have passed.
  std::optional<std::string> problem = out_of_range(settings);
  if (!problem && !fit_points.empty())
    problem = read_fit_points(fit_points, settings.fit_points);
  if (problem)
  {
    std::cerr << "Error: " << *problem << std::endl;
    parsed.exit_status = 2;
    return parsed;
  }

  if (settings.output.empty())
    settings.output = default_output_name(settings);
  // --verbose prints into a file or pipe too; without it, stages show only when stderr is a
  // terminal, so a redirected log stays free of them.
  settings.feedback = verbose                           ? Feedback::verbose
                      : !quiet && isatty(STDERR_FILENO) ? Feedback::stages
                                                        : Feedback::quiet;
  return parsed;
}
