#include "run/options.h"

#include "core/messages.h"
#include "io/columns.h"
#include "io/formats.h"
#include "core/failure.h"
#include "run/nearest_name.h"
#include "run/option_table.h"
#include "run/view.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <vector>

namespace {

// --up takes a direction only when one follows it, so that `--up scan.ply`
// reads scan.ply; alone it means the z axis, which is up in every
// georeferenced frame.
std::vector<std::string> with_up_spelled_out(int argc, const char* const* argv)
{
  std::vector<std::string> arguments(argv, argv + argc);
  for (std::size_t i = 1; i < arguments.size(); ++i)
    if (arguments[i] == "--up")
    {
      // A word of values separated by commas, even ones that are no
      // numbers ("nan,0,1", "1,2"), is meant for --up, and refused as its
      // value: not as a file, which would blame the input instead. A file's
      // name has an extension.
      const bool direction_follows =
          i + 1 < arguments.size() &&
          (three_numbers(arguments[i + 1]) ||
           (arguments[i + 1].find(',') != std::string::npos &&
            !input_format(arguments[i + 1])));
      arguments[i] = "--up=" + (direction_follows ? arguments[i + 1] : std::string("0,0,1"));
      if (direction_follows)
        arguments.erase(arguments.begin() + i + 1);
    }
    else if (arguments[i] == "--")
      break;
  return arguments;
}

} // namespace

std::string default_output_name(const Settings& settings)
{
  return std::filesystem::path(settings.input).stem().string() + "_poisson-" +
         shortest(settings.angle) + "-" + shortest(settings.radius) + "-" +
         shortest(settings.distance) + ".off";
}

namespace {

Feedback feedback_of(bool quiet, bool verbose)
{
  return verbose                           ? Feedback::verbose
         : !quiet && isatty(STDERR_FILENO) ? Feedback::stages
                                           : Feedback::quiet;
}

// Runs `parse`; where the parser stops the run (--help, --version, a
// command line it cannot use), says what it asked for and gives the exit
// status: 0, or 2 with the one line that names `command`'s help.
std::optional<int> stopped_by_parser(const CLI::App& app, const std::string& command,
                                     const std::function<void()>& parse, std::string& refusal)
{
  try
  {
    parse();
  }
  catch (const CLI::CallForHelp&)
  {
    std::cout << app.help();
    return 0;
  }
  catch (const CLI::CallForVersion&)
  {
    std::cout << "surfrecon " SURFRECON_VERSION << std::endl;
    return 0;
  }
  catch (const CLI::ParseError& error)
  {
    refusal = std::string(error.what()) + "; see " + command + " --help";
    return 2;
  }
  return std::nullopt;
}

// surfrecon view MESH [-o PAGE.html] [--png PICTURE.png]
Parsed_command_line parse_view_command_line(int argc, const char* const* argv)
{
  Parsed_command_line parsed;
  Settings& settings = parsed.settings;
  settings.command = Settings::view;
  bool quiet = false, verbose = false;
  CLI::App app("Writes a page that shows a mesh file in a browser, offline: back faces in red, a summary "
               "of the mesh beside it; with --png, that page as headless chromium draws it.",
               "surfrecon view");
  app.add_option("MESH", settings.input, "the mesh: " + viewed_extensions() + " (as surfrecon writes them)")
      ->type_name("FILE")
      ->required();
  CLI::Option* page_option =
      app.add_option("-o,--output", settings.page,
                     "the page, a .html file; default: MESH's stem + .html beside it, or none with --png")
          ->type_name("PAGE");
  CLI::Option* picture_option =
      app.add_option("--png", settings.picture,
                     "also draw the page in headless chromium (" + std::to_string(picture_width) + " by " +
                         std::to_string(picture_height) + " pixels) and write it to this .png file; without -o no page is left")
          ->type_name("FILE");
  CLI::Option* quiet_flag = app.add_flag("-q,--quiet", quiet, "print nothing but errors");
  app.add_flag("-v,--verbose", verbose, "print each stage, into any stream")->excludes(quiet_flag);
  if (const std::optional<int> status = stopped_by_parser(app, "surfrecon view", [&] {
        std::vector<std::string> arguments(argv + 2, argv + argc);
        std::reverse(arguments.begin(), arguments.end());
        app.parse(arguments);
      }, parsed.refusal))
  {
    parsed.exit_status = *status;
    return parsed;
  }
  std::optional<std::string> problem;
  if (page_option->count() > 0 && !names_page(settings.page))
    problem = "--output " + printable(settings.page) + " is not a page; name a .html file";
  else if (picture_option->count() > 0 &&
           (settings.picture.size() < 5 || std::filesystem::path(settings.picture).stem().empty() ||
            !std::equal(settings.picture.end() - 4, settings.picture.end(), ".png",
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })))
    problem = "--png " + printable(settings.picture) + " is not a PNG file's name; name a .png file";
  if (problem)
  {
    parsed.refusal = *problem;
    parsed.exit_status = 2;
    return parsed;
  }
  if (page_option->count() == 0 && picture_option->count() == 0)
    settings.page = page_beside(settings.input);
  settings.feedback = feedback_of(quiet, verbose);
  return parsed;
}

// The table's options on the command line: each value's text as given,
// each flag's presence, and CLI11's entry for each, by the table's name.
struct Taken_options
{
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::map<std::string, CLI::Option*> entries;
};

// What --help says of an option: its one line, its range and its default.
std::string help_of(const Option& option)
{
  const std::string range = range_of(option);
  return option.help + (range.empty() ? "" : "; " + range) + " (default: " + option.default_text + ")";
}

void add_table_options(CLI::App& app, Taken_options& taken)
{
  for (const Option& option : option_table())
  {
    const std::string names = option.kind == Option::file ? option.name
                              : option.short_name.empty() ? "--" + option.name
                                                          : "-" + option.short_name + ",--" + option.name;
    taken.entries[option.name] =
        option.kind == Option::flag
            ? app.add_flag(names, taken.flags[option.name], help_of(option))
            : app.add_option(names, taken.values[option.name], help_of(option))->type_name(option.value_name);
  }
  for (const auto& [given, excluded] : option_exclusions())
    taken.entries.at(given)->excludes(taken.entries.at(excluded));
  taken.entries.at("verbose")->excludes(taken.entries.at("quiet"));
}

// An option the program does not have is named alone, with the nearest it
// has: left to the parser, the value after it passes for the input, which
// its line then names as unexpected too, before the option.
void refuse_unknown_options(const CLI::App& app, const std::vector<std::string>& arguments)
{
  std::vector<std::string> known = {"--help", "--version"};
  for (const Option& option : option_table())
    if (option.kind != Option::file)
      known.push_back("--" + option.name);
  for (std::size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i)
  {
    const std::string& argument = arguments[i];
    if (argument.size() > 2 && argument.compare(0, 2, "--") == 0 &&
        std::isalpha(static_cast<unsigned char>(argument[2])))
    {
      const std::string name = argument.substr(0, argument.find('='));
      if (app.get_option_no_throw(name))
        continue;
      const std::optional<std::string> meant = nearest_name(name, known);
      throw CLI::ExtrasError("The following argument was not expected: " + name +
                                 (meant ? " (did you mean " + *meant + "?)" : ""),
                             CLI::ExitCodes::ExtrasError);
    }
  }
}

} // namespace

Parsed_command_line parse_command_line(int argc, const char* const* argv)
{
  if (argc > 1 && std::string(argv[1]) == "view")
    return parse_view_command_line(argc, argv);
  Parsed_command_line parsed;
  Settings& settings = parsed.settings;
  CLI::App app("Reconstructs a triangulated surface from scanned points, with normals or without.\n"
               "With no arguments, reads data/kitten.xyz and writes kitten_poisson-20-30-0.375.off.\n"
               "surfrecon view MESH writes a page that shows a mesh in a browser (surfrecon view --help).",
               "surfrecon");
  Taken_options taken;
  add_table_options(app, taken);
  app.set_version_flag("--version", "surfrecon " SURFRECON_VERSION);
  if (const std::optional<int> status = stopped_by_parser(app, "surfrecon", [&] {
        std::vector<std::string> arguments = with_up_spelled_out(argc, argv);
        refuse_unknown_options(app, arguments);
        std::reverse(arguments.begin(), arguments.end());
        arguments.pop_back(); // the program's name
        app.parse(arguments);
      }, parsed.refusal))
  {
    parsed.exit_status = *status;
    return parsed;
  }
  Given_options given;
  for (const auto& [name, entry] : taken.entries)
    if (entry->count() > 0)
      given[name] = taken.values[name];
  if (const std::optional<std::string> problem = read_options(given, settings))
  {
    parsed.refusal = *problem;
    parsed.exit_status = 2;
    return parsed;
  }
  if (settings.output.empty())
    settings.output = default_output_name(settings);
  if (taken.flags["view"])
    settings.page = page_beside(settings.output);
  settings.feedback = feedback_of(taken.flags["quiet"], taken.flags["verbose"]);
  return parsed;
}
