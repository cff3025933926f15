#include "run/options.h"

#include "core/messages.h"
#include "io/columns.h"
#include "io/formats.h"
#include "run/view.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>

namespace {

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
// As large as the points may span.
constexpr double largest_spacing = 1e30;

std::optional<std::string> outside_bounds(const char* option, double value, double smallest)
{
  if (value >= smallest && value <= largest_bound)
    return std::nullopt;
  return std::string(option) + " must be between " + shortest(smallest) + " and " +
         shortest(largest_bound) + " average spacings (got " + shortest(value) +
         "); outside that range the mesher never settles or ignores it";
}

} // namespace

std::optional<std::string> out_of_range(const Settings& settings)
{
  if (!(settings.angle > 0 && settings.angle <= 30))
    return "--angle must be above 0 and at most 30 degrees (got " + shortest(settings.angle) +
           "); above 30 the refinement may never end";
  if (const auto problem = outside_bounds("--radius", settings.radius, smallest_radius))
    return problem;
  if (const auto problem = outside_bounds("--distance", settings.distance, smallest_distance))
    return problem;
  if (!(settings.spacing == 0 || (settings.spacing > 0 && settings.spacing <= largest_spacing)))
    return "--spacing must be a length above 0 and at most " + shortest(largest_spacing) + " (got " +
           shortest(settings.spacing) + ")";
  if (!(settings.neighbours >= 6 && settings.neighbours <= 1000))
    return "--neighbours must be between 6 and 1000 (got " + std::to_string(settings.neighbours) +
           ")";
  return std::nullopt;
}

namespace {

// The mesh's name, when given, must name a file of a format that is written:
// an unknown one would be found only after all the work.
std::optional<std::string> unusable_output(const std::string& output)
{
  const std::string formats = "; name a " + output_extensions() + " file";
  if (output.empty())
    return "--output names no file" + formats;
  if (!output_format(output))
    return "--output " + printable(output) + " is of an unknown format" + formats;
  return std::nullopt;
}

// Three numbers, "X,Y,Z", as --viewpoint and --up take them.
std::optional<std::array<double, 3>> three_numbers(const std::string& text)
{
  std::array<double, 3> numbers;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i)
  {
    if (at != end && *at == '+' && at + 1 != end && at[1] != '-')
      ++at; // from_chars takes no plus sign
    const auto [next, error] = std::from_chars(at, end, numbers[i]);
    if (error != std::errc() || !std::isfinite(numbers[i]) || (i < 2 && (next == end || *next != ',')))
      return std::nullopt;
    at = i < 2 ? next + 1 : next;
  }
  if (at != end)
    return std::nullopt;
  return numbers;
}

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

// Reads the scanner's position or the up direction into `facing`; a line
// naming the option when its value is no use.
std::optional<std::string> read_facing(const CLI::Option& viewpoint_option,
                                       const std::string& viewpoint, const CLI::Option& up_option,
                                       const std::string& up, Facing& facing)
{
  if (viewpoint_option.count() > 0)
  {
    const auto where = three_numbers(viewpoint);
    if (!where)
      return "--viewpoint takes the scanner's position as X,Y,Z, three numbers (got " +
             viewpoint + ")";
    facing = {Facing::viewpoint, *where};
  }
  if (up_option.count() > 0)
  {
    const auto where = three_numbers(up);
    if (!where)
      return "--up takes a direction as X,Y,Z, three numbers, or none for 0,0,1 (got " + up + ")";
    if ((*where)[0] == 0 && (*where)[1] == 0 && (*where)[2] == 0)
      return up_is_no_direction;
    facing = {Facing::up, *where};
  }
  return std::nullopt;
}

} // namespace

std::string spacing_is_no_length(double spacing)
{
  return "--spacing must be a length above 0 (got " + shortest(spacing) + ")";
}

std::optional<std::string> read_fit_points(const std::string& text, std::size_t& fit_points)
{
  if (text == "all")
  {
    fit_points = Settings::fit_all;
    return std::nullopt;
  }
  unsigned long long count = 0;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), count);
  if (read.ec != std::errc() || read.ptr != text.data() + text.size() ||
      count < Settings::fewest_fit_points)
    return "--fit-points must be all or a whole number of at least " +
           std::to_string(Settings::fewest_fit_points) + " (got " + text + ")";
  fit_points = std::size_t(count);
  return std::nullopt;
}

std::optional<std::string> read_threads(const std::string& text, unsigned int& threads)
{
  unsigned int count = 0;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), count);
  if (read.ec != std::errc() || read.ptr != text.data() + text.size() || count < 1 ||
      count > Settings::most_threads)
    return "--threads must be a whole number from 1 to " + std::to_string(Settings::most_threads) +
           " (got " + printable(text) + ")";
  threads = count;
  return std::nullopt;
}

std::optional<std::string> read_seed(const std::string& text, std::uint32_t& seed)
{
  // The seed's range is its type's: from_chars refuses a sign and any value
  // past Settings::most_seed.
  std::uint32_t value = 0;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  if (read.ec != std::errc() || read.ptr != text.data() + text.size())
    return "--seed must be a whole number from 0 to " + std::to_string(Settings::most_seed) +
           " (got " + printable(text) + ")";
  seed = value;
  return std::nullopt;
}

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
                                     const std::function<void()>& parse)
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
    std::cerr << "Error: " << printable(error.what()) << "; see " << command << " --help" << std::endl;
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
      }))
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
    std::cerr << "Error: " << *problem << std::endl;
    parsed.exit_status = 2;
    return parsed;
  }
  if (page_option->count() == 0 && picture_option->count() == 0)
    settings.page = page_beside(settings.input);
  settings.feedback = feedback_of(quiet, verbose);
  return parsed;
}

} // namespace

Parsed_command_line parse_command_line(int argc, const char* const* argv)
{
  if (argc > 1 && std::string(argv[1]) == "view")
    return parse_view_command_line(argc, argv);
  Parsed_command_line parsed;
  Settings& settings = parsed.settings;
  bool quiet = false, verbose = false;

  CLI::App app("Reconstructs a triangulated surface from scanned points, with normals or without.\n"
               "With no arguments, reads data/kitten.xyz and writes kitten_poisson-20-30-0.375.off.\n"
               "surfrecon view MESH writes a page that shows a mesh in a browser (surfrecon view --help).",
               "surfrecon");
  app.add_option("INPUT", settings.input,
                 "the scan's points, with normals or without (then estimated: --viewpoint, --inside, "
                 "--up or --estimate-normals): " + input_extensions() + "; .xyz and .pwn are text, "
                 ".ply ascii or binary, .las and .laz LAS 1.0 to 1.4 (positions and colours)")
      ->type_name("FILE")
      ->capture_default_str();
  CLI::Option* output_option =
      app.add_option("-o,--output", settings.output,
                     "mesh file: " + output_extensions() +
                         "; .ply, .stl and .glb are binary, .gltf holds its data inside; default: INPUT's stem + "
                         "_poisson-ANGLE-RADIUS-DISTANCE.off in the working directory")
          ->type_name("FILE");
  std::string columns;
  CLI::Option* columns_option =
      app.add_option("--columns", columns,
                     "the columns of a text INPUT, for one without a header line: x, y, z, nx, ny, "
                     "nz, r, g, b, and i, a or _ for one to skip, separated by commas "
                     "(x,y,z,i,r,g,b); default: its header's, or by their values for 3, 6 or 9")
          ->type_name("NAMES");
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
  CLI::Option* spacing_option =
      app.add_option("--spacing", settings.spacing,
                     "the average spacing the bounds are stated in, as a length; default: "
                     "measured from the points (give the whole scan's to each of its tiles)")
          ->type_name("S");
  app.add_flag(
      "--estimate-normals", settings.estimate_normals,
      "estimate a normal for every point from its neighbours and orient them consistently, "
      "replacing any the file has");
  CLI::Option* neighbours_option = app.add_option("--neighbours", settings.neighbours,
                 "neighbours each estimated normal is fitted to, 6 to 1000")
      ->type_name("K")
      ->capture_default_str();
  std::string viewpoint, up;
  CLI::Option* viewpoint_option =
      app.add_option("--viewpoint", viewpoint,
                     "where the scanner stood (a depth camera: 0,0,0): estimate normals "
                     "facing it")
          ->type_name("X,Y,Z");
  CLI::Option* up_option = app.add_option("--up", up,
                 "for airborne and terrain data: estimate normals facing the sky, up along "
                 "X,Y,Z (default 0,0,1)")
      ->type_name("[X,Y,Z]")
      ->excludes(viewpoint_option);
  bool inside = false;
  app.add_flag("--inside", inside,
               "for a walk-through of rooms and corridors, scanned from inside by a sensor that "
               "moved: estimate normals facing into the space")
      ->excludes(viewpoint_option)
      ->excludes(up_option);
  app.add_flag("--remove-outliers", settings.remove_outliers,
               "drop the points that lie off the surface, with no neighbours near them, "
               "before the checks");
  std::string fit_points;
  app.add_option("--fit-points", fit_points,
                 "points the function is fitted to: all, or about N (at least " +
                     std::to_string(Settings::fewest_fit_points) +
                     "); by default a scan denser than its mesh can show is thinned")
      ->type_name("N|all");
  std::string threads;
  CLI::Option* threads_option = app.add_option("--threads", threads,
                 "threads each stage may run at once, 1 to " + std::to_string(Settings::most_threads) +
                     "; default: one for each processor the run may use")
      ->type_name("N");
  std::string seed;
  CLI::Option* seed_option = app.add_option("--seed", seed,
                 "the seed of the mesher's random start, 0 to " + std::to_string(Settings::most_seed) +
                     ": the same seed and input give the same mesh file; default: " +
                     std::to_string(Settings().seed))
      ->type_name("N");
  bool view = false;
  app.add_flag("--view", view,
               "also write a page that shows the mesh in a browser, beside it: OUTPUT's stem + .html "
               "(see surfrecon view --help)");
  CLI::Option* quiet_flag = app.add_flag("-q,--quiet", quiet, "print nothing but errors");
  app.add_flag("-v,--verbose", verbose, "print each stage and a summary, into any stream")
      ->excludes(quiet_flag);
  app.set_version_flag("--version", "surfrecon " SURFRECON_VERSION);

  if (const std::optional<int> status = stopped_by_parser(app, "surfrecon", [&] {
        std::vector<std::string> arguments = with_up_spelled_out(argc, argv);
        // An option the program does not have is named alone: left to the
        // parser, the value after it passes for the input, which the line then
        // names as unexpected too, before the option.
        for (std::size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i)
        {
          const std::string& argument = arguments[i];
          if (argument.size() > 2 && argument.compare(0, 2, "--") == 0 &&
              std::isalpha(static_cast<unsigned char>(argument[2])))
          {
            const std::string name = argument.substr(0, argument.find('='));
            if (!app.get_option_no_throw(name))
              throw CLI::ExtrasError(std::vector<std::string>{name});
          }
        }
        std::reverse(arguments.begin(), arguments.end());
        arguments.pop_back(); // the program's name
        app.parse(arguments);
      }))
  {
    parsed.exit_status = *status;
    return parsed;
  }
  std::optional<std::string> problem = read_facing(*viewpoint_option, viewpoint, *up_option, up, settings.facing);
  if (inside)
    settings.facing.kind = Facing::inward;
  if (!problem && spacing_option->count() > 0 && !(settings.spacing > 0))
    problem = spacing_is_no_length(settings.spacing);
  if (!problem)
    problem = out_of_range(settings);
  if (!problem && neighbours_option->count() > 0 && !settings.estimate_normals &&
      settings.facing.kind == Facing::outward)
    problem = neighbours_need_estimate;
  if (!problem && output_option->count() > 0)
    problem = unusable_output(settings.output);
  if (!problem && !fit_points.empty())
    problem = read_fit_points(fit_points, settings.fit_points);
  if (!problem && threads_option->count() > 0)
    problem = read_threads(threads, settings.threads);
  if (!problem && seed_option->count() > 0)
    problem = read_seed(seed, settings.seed);
  if (!problem && columns_option->count() > 0)
    problem = read_columns(columns, settings.columns);
  if (!problem && columns_option->count() > 0)
    problem = columns_unusable_for(settings.input);
  if (problem)
  {
    std::cerr << "Error: " << *problem << std::endl;
    parsed.exit_status = 2;
    return parsed;
  }

  if (settings.facing.kind != Facing::outward)
    settings.estimate_normals = true;
  if (settings.output.empty())
    settings.output = default_output_name(settings);
  if (view)
    settings.page = page_beside(settings.output);
  settings.feedback = feedback_of(quiet, verbose);
  return parsed;
}
