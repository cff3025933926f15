/*
 * Builds the table of command-line options once and turns the text given for each into settings.
 * Each entry carries its names, its range, the wording of its refusal and a pointer to the
 * function that reads it; those functions share the number parsers and range checks here.
 * read_options walks the table in its own order, not the order typed, and hands each given text to
 * its entry's reader, which either writes into the shared Settings and returns nothing or returns
 * the line refusing the text. That order matters, because some readers look at settings that
 * earlier entries have written.
 */
#include "run/option_table.h"

#include "io/columns.h"
#include "io/formats.h"
#include "core/messages.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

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

// Shared by the radius and the distance; out_of_range_line fills in {lowest} and {highest}. These
// strings are constructed when the program starts and copied into the table when it is first asked
// for, so option_table() must not be called from the initialiser of a global elsewhere, which may
// run before them.
const std::string bound_must = "must be between {lowest} and {highest} average spacings";
// Starts with its own "; " because out_of_range_line appends it directly after "(got VALUE)".
const std::string bound_why = "; outside that range the mesher never settles or ignores it";

// Works on its own copy of the text and replaces every occurrence of the mark. The mark must not
// be empty: an empty one is found again after each insertion and the loop would not end.
std::string replaced(std::string text, const std::string& mark, const std::string& by)
{
  // The search goes on behind the inserted text, so a replacement that contains the mark is not
  // replaced again.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

// A number as the command line takes one: all of the word, as strtod reads
// it ("1e6", "+3", "inf", "nan").
std::optional<double> number_of(const std::string& text)
{
  // Both cases would pass the check of the end below: strtod skips leading blanks, and for an
  // empty text it returns 0 with its end at the text's end. The cast is needed because isspace is
  // undefined for a negative char.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it can't use, so "30deg" ends at the "d" and is refused. A
  // number too large for a double, such as "1e999", comes back as infinity and is left to the
  // option's highest to refuse.
  if (end != text.c_str() + text.size())
    return std::nullopt;
  return value;
}

// A whole number of any size, as all of the word, without a sign.
template <typename Whole> std::optional<Whole> whole_of(const std::string& text)
{
  Whole value = 0;
  // from_chars skips no blanks and takes no plus sign, and it takes a minus only for signed types,
  // so "-1" is refused as long as Whole is unsigned. Digits left over, as in "12a", stop it short
  // of the end; an empty text or a number too large for Whole sets the error.
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  if (read.ec != std::errc() || read.ptr != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Leaves `into` untouched when it refuses. A word that is no number is quoted as typed, while a
// number out of range is shown as it was read.
std::optional<std::string> read_real(const Option& option, const std::string& text, double& into)
{
  const std::optional<double> value = number_of(text);
  if (!value)
    return out_of_range_line(option, printable(text));
  // The last argument picks must_below for a value at or under the lowest, so an option with a
  // must_below needs a lowest too. With --spacing, 0 gets the line that speaks only of the lower
  // end, 1e31 the one that states both. The comparison is negated so that nan, which is above
  // nothing, counts as below.
  if (!within(option, *value))
    return out_of_range_line(option, shortest(*value), !option.must_below.empty() && !(*value > *option.lowest));
  into = *value;
  return std::nullopt;
}

// Reads into the widest unsigned type first and narrows only after the range check, so a number
// too large for Whole is refused rather than wrapped. This holds only while Whole can hold the
// option's highest; an option without a highest needs a Whole that takes whatever unsigned long
// long does.
template <typename Whole>
std::optional<std::string> read_whole(const Option& option, const std::string& text, Whole& into)
{
  const std::optional<unsigned long long> value = whole_of<unsigned long long>(text);
  // The range is compared as doubles, which are exact for whole numbers up to 2^53; a bound beyond
  // that could let a neighbouring number through.
  if (!value || !within(option, double(*value)))
    return out_of_range_line(option, printable(text));
  into = Whole(*value);
  return std::nullopt;
}

} // namespace

// Takes exactly three finite numbers separated by single commas, with no blanks, and gives nothing
// for anything else. It is visible outside because the command line also uses it to tell whether
// the word after --up is a direction.
std::optional<std::array<double, 3>> three_numbers(const std::string& text)
{
  std::array<double, 3> numbers;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i)
  {
    // Skips one plus only when something other than a minus follows: "+1" reads as 1, but "+-1"
    // keeps its plus and is refused instead of passing as -1.
    if (at != end && *at == '+' && at + 1 != end && at[1] != '-')
      ++at; // from_chars takes no plus sign
    const auto [next, error] = std::from_chars(at, end, numbers[i]);
    // from_chars also reads "inf" and "nan", hence the finite check; the error is tested first
    // because the number is not set on failure. The first two numbers must be followed by a comma,
    // and the end is tested before that character is looked at.
    if (error != std::errc() || !std::isfinite(numbers[i]) || (i < 2 && (next == end || *next != ',')))
      return std::nullopt;
    // Steps over the comma after the first two numbers and stays right behind the third. In
    // "1,-2,3" it moves to the "-", then to the "3", then to the end.
    at = i < 2 ? next + 1 : next;
  }
  // Refuses what is left behind the third number, as in "0,0,1," or "0,0,1,5".
  if (at != end)
    return std::nullopt;
  return numbers;
}

namespace {

// Shared by --viewpoint and --up, which differ only in the kind stored and in whether 0,0,0 is
// allowed.
std::optional<std::string> read_facing(const Option& option, const std::string& text, Settings& settings,
                                       Facing::Kind kind)
{
  const auto where = three_numbers(text);
  if (!where)
    return out_of_range_line(option, printable(text));
  // A zero vector points nowhere, so --up can't use it; as a viewpoint it is valid, being the
  // origin of a depth camera's frame.
  if (kind == Facing::up && (*where)[0] == 0 && (*where)[1] == 0 && (*where)[2] == 0)
    return "--up must be a direction, not 0,0,0";
  settings.facing = {kind, *where};
  return std::nullopt;
}

// The mesh's name, when given, must name a file of a format that is written:
// an unknown one would be found only after all the work.
std::optional<std::string> read_output(const Option&, const std::string& output, Settings& settings)
{
  const std::string formats = "; name a " + output_extensions() + " file";
  // An empty output in the settings means that none was given, and parse_command_line then fills
  // in the default name; an empty value let through here would be silently replaced by it.
  if (output.empty())
    return "--output names no file" + formats;
  if (!output_format(output))
    return "--output " + printable(output) + " is of an unknown format" + formats;
  settings.output = output;
  return std::nullopt;
}

std::optional<std::string> read_columns_option(const Option&, const std::string& text, Settings& settings)
{
  // The columns are stored first, then checked against the input. settings.input is already final
  // here because INPUT is the table's first entry; moved after the columns, it would leave the
  // check looking at the default input.
  if (const auto problem = read_columns(text, settings.columns))
    return problem;
  return columns_unusable_for(settings.input);
}

std::optional<std::string> read_fit_points(const Option& option, const std::string& text, Settings& settings)
{
  // Only this exact spelling stands for all the points, and it skips the range check; "All" goes
  // on to read_whole and is refused as no number.
  if (text == "all")
  {
    settings.fit_points = Settings::fit_all;
    return std::nullopt;
  }
  return read_whole(option, text, settings.fit_points);
}

// Neighbours are counted only for normals estimated: given alone, the
// option would be silently of no use.
std::optional<std::string> read_neighbours(const Option& option, const std::string& text, Settings& settings)
{
  if (const auto problem = read_whole(option, text, settings.neighbours))
    return problem;
  // Both conditions are needed: --viewpoint, --up and --inside have so far changed only
  // facing.kind, since read_options sets estimate_normals for them after its loop. The check also
  // relies on those options standing before this one in the table.
  if (!settings.estimate_normals && settings.facing.kind == Facing::outward)
    return "--neighbours requires --estimate-normals, --viewpoint, --up or --inside";
  return std::nullopt;
}

// The input, the output and the facet bounds.
std::vector<Option> input_and_bounds(const Settings& defaults)
{
  // clang-format off
  return {
    {.name = "INPUT", .keyword = "", .module = false, .kind = Option::file, .value_name = "",
     .default_text = "data/kitten.xyz",
     .help = "the points; the format follows the extension (" + input_extensions() + ")", .driver = false,
     .read = [](const Option&, const std::string& text, Settings& s) -> std::optional<std::string> {
       s.input = text; return std::nullopt; }},
    {.name = "output", .short_name = "o", .keyword = "", .module = false, .kind = Option::text,
     .value_name = "FILE",
     .default_text = "INPUT's stem + _poisson-ANGLE-RADIUS-DISTANCE.off, in the working directory",
     .help = "the mesh file; the format follows the extension (" + output_extensions() +
             "); an unknown one, or -o '', is refused at once", .driver = false, .read = read_output},
    {.name = "angle", .keyword = "angle", .module = true, .kind = Option::real, .value_name = "DEG",
     .default_text = shortest(defaults.angle), .lowest = 0, .highest = 30, .above = true,
     .must = "must be above {lowest} and at most {highest} degrees",
     .why = "; above 30 the refinement may never end",
     .help = "smallest facet angle, in degrees (above 30 the refinement is not sure to end)", .driver = true,
     .read = [](const Option& o, const std::string& t, Settings& s) { return read_real(o, t, s.angle); }},
    {.name = "radius", .keyword = "radius", .module = true, .kind = Option::real, .value_name = "R",
     .default_text = shortest(defaults.radius), .lowest = smallest_radius, .highest = largest_bound,
     .must = bound_must, .why = bound_why,
     .help = "largest facet size (radius of its surface Delaunay ball), in average spacings of the points",
     .driver = true,
     .read = [](const Option& o, const std::string& t, Settings& s) { return read_real(o, t, s.radius); }},
    {.name = "distance", .keyword = "distance", .module = true, .kind = Option::real, .value_name = "D",
     .default_text = shortest(defaults.distance), .lowest = smallest_distance, .highest = largest_bound,
     .must = bound_must, .why = bound_why,
     .help = "largest distance between a facet and the surface, in average spacings", .driver = true,
     .read = [](const Option& o, const std::string& t, Settings& s) { return read_real(o, t, s.distance); }},
    {.name = "columns", .keyword = "columns", .module = false, .kind = Option::text, .value_name = "NAMES",
     .default_text = "the header's; without one, told by their values",
     .help = "a text input's columns, separated by commas: x, y, z, nx, ny, nz, r, g, b, and i, a or _ for a "
             "column to skip (x,y,z,i,r,g,b); in place of the file's header line",
     .driver = true, .read = read_columns_option},
    {.name = "spacing", .keyword = "spacing", .module = true, .kind = Option::real, .value_name = "S",
     .default_text = "measured", .lowest = 0, .highest = largest_spacing, .above = true,
     .must = "must be a length above {lowest} and at most {highest}", .must_below = "must be a length above {lowest}",
     .help = "the average spacing the bounds are stated in, as a length, in place of the one measured from the "
             "points: give each tile of a large scan the whole scan's, so that all share one set of bounds",
     .driver = true,
     .read = [](const Option& o, const std::string& t, Settings& s) { return read_real(o, t, s.spacing); }},
  };
  // clang-format on
}

// How normals are estimated and which way they face, and the outliers.
std::vector<Option> normals_options(const Settings& defaults)
{
  // clang-format off
  return {
    {.name = "estimate-normals", .keyword = "estimate_normals", .module = true, .kind = Option::flag,
     .default_text = "off",
     .help = "estimate a normal for every point and orient them consistently, replacing any the file has; each "
             "connected part of the scan is oriented on its own and no point is dropped",
     .driver = true,
     .read = [](const Option&, const std::string&, Settings& s) -> std::optional<std::string> {
       // A flag's text is not read: being among the given options is what turns it on.
       s.estimate_normals = true; return std::nullopt; }},
    {.name = "viewpoint", .keyword = "viewpoint", .module = true, .kind = Option::position,
     .value_name = "X,Y,Z", .default_text = "none", .must = "takes the scanner's position as X,Y,Z, three numbers",
     .help = "where the scanner stood: estimate normals (as --estimate-normals) and turn each to face that "
             "point; a depth camera's frame has the camera at its origin: 0,0,0",
     .driver = true,
     .read = [](const Option& o, const std::string& t, Settings& s) {
       return read_facing(o, t, s, Facing::viewpoint); }},
    {.name = "up", .keyword = "up", .module = true, .kind = Option::direction, .value_name = "[X,Y,Z]",
     .default_text = "none", .must = "takes a direction as X,Y,Z, three numbers, or none for 0,0,1",
     .help = "for airborne and terrain data: estimate normals facing the sky, up along X,Y,Z; alone, 0,0,1 "
             "(up in georeferenced frames)",
     .driver = true,
     .read = [](const Option& o, const std::string& t, Settings& s) { return read_facing(o, t, s, Facing::up); }},
    {.name = "inside", .keyword = "inside", .module = true, .kind = Option::flag, .default_text = "off",
     .help = "for a scan made from inside the space it bounds by a sensor that moved (a walk-through of rooms "
             "and corridors): estimate normals facing into each connected part, and out of the parts far "
             "narrower than the widest (objects in the room); a part that mostly faces away from where the sensor "
             "likely stood (an object seen from one side) is turned to face it",
     .driver = true,
     .read = [](const Option&, const std::string&, Settings& s) -> std::optional<std::string> {
       // Sets the kind alone, as this facing takes no point or direction; read_options then turns
       // the estimating of normals on.
       s.facing.kind = Facing::inward; return std::nullopt; }},
    {.name = "neighbours", .keyword = "neighbours", .module = true, .kind = Option::whole, .value_name = "K",
     .default_text = std::to_string(defaults.neighbours), .lowest = 6, .highest = 1000,
     .must = "must be between {lowest} and {highest}",
     .help = "with --estimate-normals, --viewpoint, --up or --inside: the neighbours each normal is fitted to",
     .driver = true, .read = read_neighbours},
    {.name = "remove-outliers", .keyword = "remove_outliers", .module = true, .kind = Option::flag,
     .default_text = "off",
     .help = "drop what the checks would refuse (points off the surface, stray points, small groups apart from "
             "the rest), then mesh",
     .driver = true,
     .read = [](const Option&, const std::string&, Settings& s) -> std::optional<std::string> {
       s.remove_outliers = true; return std::nullopt; }},
  };
  // clang-format on
}

// How the run fits and meshes, and what it says.
std::vector<Option> run_options(const Settings& defaults)
{
  // clang-format off
  return {
    {.name = "fit-points", .keyword = "fit_points", .module = true, .kind = Option::text, .value_name = "N|all",
     .default_text = "by rule", .lowest = double(Settings::fewest_fit_points),
     .must = "must be all or a whole number of at least {lowest}",
     .help = "the points the function is fitted to: all, or about N; by default a scan denser than its mesh "
             "can show is thinned",
     .driver = true, .read = read_fit_points},
    {.name = "threads", .keyword = "threads", .module = true, .kind = Option::text, .value_name = "N",
     .default_text = "one a processor the run may use", .lowest = 1, .highest = double(Settings::most_threads),
     .must = "must be a whole number from {lowest} to {highest}",
     .help = "the most threads any stage of the run runs at once, never more than the processors the run may "
             "use (its affinity mask: taskset, a container's limit)",
     .driver = false,
     .read = [](const Option& o, const std::string& t, Settings& s) { return read_whole(o, t, s.threads); }},
    {.name = "seed", .keyword = "seed", .module = true, .kind = Option::text, .value_name = "N",
     .default_text = std::to_string(defaults.seed), .lowest = 0, .highest = double(Settings::most_seed),
     .must = "must be a whole number from {lowest} to {highest}",
     .help = "the seed of the mesher's random start (32 bits, what the library's generator takes): the same "
             "seed and input give the same file, byte for byte",
     .driver = false,
     .read = [](const Option& o, const std::string& t, Settings& s) { return read_whole(o, t, s.seed); }},
    {.name = "view", .keyword = "", .module = false, .kind = Option::flag, .default_text = "off",
     .help = "also write the viewer's page of the mesh beside it: the output's name with .html for its "
             "extension (see surfrecon view --help)",
     .driver = false, .read = nullptr},
    {.name = "quiet", .short_name = "q", .keyword = "", .module = false, .kind = Option::flag,
     .default_text = "off", .help = "say nothing but errors, even at a terminal", .driver = false,
     .read = nullptr},
    {.name = "verbose", .short_name = "v", .keyword = "verbose", .module = true, .kind = Option::flag,
     .default_text = "off", .help = "a line per stage and a closing summary, into any stream", .driver = false,
     .read = nullptr},
  };
  // clang-format on
}

// Joins the three groups in the order in which read_options will read them. The defaults shown in
// the help come from a fresh Settings, so a default changed there changes the help too.
std::vector<Option> made_table()
{
  const Settings defaults;
  std::vector<Option> table = input_and_bounds(defaults);
  for (std::vector<Option> more : {normals_options(defaults), run_options(defaults)})
    table.insert(table.end(), more.begin(), more.end());
  return table;
}

} // namespace

const std::vector<Option>& option_table()
{
  // Made on the first call and kept until the program ends, so references to its entries stay
  // valid.
  static const std::vector<Option> table = made_table();
  return table;
}

// Compares the long name without dashes, not the short form or the keyword: "fit-points" is found,
// while "o" and "fit_points" throw.
const Option& option_named(const std::string& name)
{
  for (const Option& option : option_table())
    if (option.name == name)
      return option;
  throw std::out_of_range("no option --" + name);
}

// Settings holds a single facing, so two of these options together would overwrite each other.
// read_options does not look at these pairs; its caller has to enforce them, as the command line
// does through CLI11. Each name must be in the table, or the lookup there throws.
const std::vector<std::pair<const char*, const char*>>& option_exclusions()
{
  static const std::vector<std::pair<const char*, const char*>> pairs = {
      {"viewpoint", "up"}, {"inside", "viewpoint"}, {"inside", "up"}};
  return pairs;
}

bool within(const Option& option, double value)
{
  // A bound that is not set lets everything pass on its side. The lowest itself is refused where
  // `above` is set: an angle of 0 fails and 30 passes, while a radius of 0.5 passes. Since nan
  // fails every comparison, a single bound is enough to refuse it.
  return (!option.lowest || (option.above ? value > *option.lowest : value >= *option.lowest)) &&
         (!option.highest || value <= *option.highest);
}

std::string range_of(const Option& option, std::string value)
{
  // Cuts the value's name at the bar, so "N|all" is shown as "N"; a name without a bar is kept
  // whole.
  if (value.empty())
    value = option.value_name.substr(0, option.value_name.find('|'));
  if (option.lowest && option.highest)
    return shortest(*option.lowest) + (option.above ? " < " : " ≤ ") + value + " ≤ " + shortest(*option.highest);
  // With no upper end the value comes first, as in "N ≥ " and the lowest, which is how the fit
  // points are shown.
  if (option.lowest)
    return value + (option.above ? " > " : " ≥ ") + shortest(*option.lowest);
  return "";
}

std::string out_of_range_line(const Option& option, const std::string& got, bool below)
{
  // With `below` set, the entry must have a must_below, or the line would lose its middle;
  // read_real checks this before asking for it.
  std::string must = below ? option.must_below : option.must;
  if (option.lowest)
    must = replaced(must, "{lowest}", shortest(*option.lowest));
  if (option.highest)
    must = replaced(must, "{highest}", shortest(*option.highest));
  // For --angle 45 this gives "--angle must be above 0 and at most 30 degrees (got 45); above 30
  // the refinement may never end".
  return "--" + option.name + " " + must + " (got " + got + ")" + option.why;
}

// Stops at the first refusal, and what earlier options wrote stays in the settings, so they are
// not to be used after a refusal.
std::optional<std::string> read_options(const Given_options& given, Settings& settings)
{
  // Goes through the table rather than through what was given, so the readers' order does not
  // depend on the map's; a given name that the table lacks is passed over without a word.
  for (const Option& option : option_table())
  {
    const auto value = given.find(option.name);
    // Entries without a reader, such as view, quiet and verbose, are skipped here; the command
    // line acts on those flags itself.
    if (value != given.end() && option.read)
      if (auto problem = option.read(option, value->second, settings))
        return problem;
  }
  // Any facing other than outward needs estimated normals, so --viewpoint, --up and --inside imply
  // --estimate-normals.
  if (settings.facing.kind != Facing::outward)
    settings.estimate_normals = true;
  return std::nullopt;
}
