/*
 * Turns a list of column names, from --columns or a header line, into Columns, one entry per name
 * in the order given. Both paths split the text, look the names up in one table whatever their
 * case, and put the finished list to broken_rule; the caller's columns are written only once it
 * passes. They part on an unknown name: --columns refuses it, a header skips that column. The last
 * two functions rely on a list that has passed broken_rule.
 */
#include "io/columns.h"

#include "core/messages.h"
#include "io/formats.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

struct Column_name
{
  const char* name;
  Column column;
  bool listed; // in the line that says which names --columns takes
};

// Matched in any case: exporters write X, Nx, Red and Intensity as often
// as x, nx, r and i, and PCL and PDAL normal_x and NormalX.
constexpr std::array<Column_name, 23> names = {{
    {"x", Column::x, true},         {"y", Column::y, true},         {"z", Column::z, true},
    {"nx", Column::nx, true},       {"ny", Column::ny, true},       {"nz", Column::nz, true},
    {"r", Column::red, true},       {"g", Column::green, true},     {"b", Column::blue, true},
    {"i", Column::skipped, true},   {"a", Column::skipped, true},   {"_", Column::skipped, true},
    {"red", Column::red, false},    {"green", Column::green, false}, {"blue", Column::blue, false},
    {"normal_x", Column::nx, false}, {"normal_y", Column::ny, false}, {"normal_z", Column::nz, false},
    {"normalx", Column::nx, false}, {"normaly", Column::ny, false}, {"normalz", Column::nz, false},
    {"intensity", Column::skipped, false}, {"alpha", Column::skipped, false},
}};

// The triples a list names whole: the position always, the normal and the
// colour whole or not at all.
struct Triple
{
  std::array<Column, 3> columns;
  bool required;
};
constexpr std::array<Triple, 3> triples = {{
    {{Column::x, Column::y, Column::z}, true},
    {{Column::nx, Column::ny, Column::nz}, false},
    {{Column::red, Column::green, Column::blue}, false},
}};

std::string lower_case(std::string_view text)
{
  std::string lower(text);
  // tolower is undefined for a negative char, so bytes past 127 go in as unsigned.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower;
}

std::optional<Column> column_named(std::string_view name)
{
  const std::string lower = lower_case(name);
  for (const Column_name& known : names)
    if (lower == known.name)
      return known.column;
  return std::nullopt;
}

// The first entry for a column wins, so red gives "r" and not "red": the short names must stay
// ahead of the long ones in the table.
std::string short_name(Column column)
{
  for (const Column_name& known : names)
    if (known.column == column)
      return known.name;
  return "_";
}

// "x, y and z", "i, a or _".
std::string listed(const std::vector<std::string>& words, const char* last_joint)
{
  std::string text;
  // Two words get last_joint alone between them, one word no joint, and an empty list gives an
  // empty text.
  for (std::size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? last_joint : ", ") + words[i];
  return text;
}

std::string names_taken()
{
  std::vector<std::string> read, skipping;
  for (const Column_name& known : names)
    if (known.listed)
      (known.column == Column::skipped ? skipping : read).push_back(known.name);
  // Reads "x, y, z, nx, ny, nz, r, g, b, and i, a or _ for a column to skip".
  return listed(read, ", ") + ", and " + listed(skipping, " or ") + " for a column to skip";
}

std::string triple_names(const Triple& triple)
{
  std::vector<std::string> words;
  for (Column column : triple.columns)
    words.push_back(short_name(column));
  return listed(words, " and ");
}

// What is wrong with a list of columns, after the name of what gave it.
std::optional<std::string> broken_rule(const Columns& columns)
{
  // The listed names hold one entry for each column that is read, so "r,red" is caught once, as r
  // named twice. Skipped columns may repeat freely.
  for (const Column_name& known : names)
    if (known.listed && known.column != Column::skipped &&
        std::count(columns.begin(), columns.end(), known.column) > 1)
      return "names " + std::string(known.name) + " twice";
  for (const Triple& triple : triples)
  {
    // Counts which of the triple's columns appear, not how often; repeats have been refused above,
    // so 3 means whole.
    const auto named = std::count_if(triple.columns.begin(), triple.columns.end(), [&](Column column) {
      return std::find(columns.begin(), columns.end(), column) != columns.end();
    });
    if (triple.required && named < 3)
      return "must name " + triple_names(triple);
    // "x,y,z,nx" gets here with 1 of the normal's 3 names and is refused; with 0 the triple is
    // simply absent.
    if (named > 0 && named < 3)
      return "must name all of " + triple_names(triple) + ", or none";
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view text, std::string_view strip)
{
  const std::size_t start = text.find_first_not_of(strip);
  if (start == std::string_view::npos)
    return {};
  // A character outside strip exists once start is found, so find_last_not_of cannot fail here.
  return text.substr(start, text.find_last_not_of(strip) - start + 1);
}

constexpr std::string_view blanks = " \t\r";

// A header's names: separated by commas where it has any (names may then
// hold blanks, "Scalar field"), else by blanks; quotes around a name, as
// some writers put them, are not part of it.
std::vector<std::string_view> header_names(std::string_view line)
{
  line = trimmed(line, blanks);
  if (line.substr(0, 2) == "//")
    line.remove_prefix(2);
  // Settled once for the whole line: the last name has no comma after it, and asking again there
  // would split "Scalar field" in two.
  const bool commas = line.find(',') != std::string_view::npos;
  std::vector<std::string_view> words;
  while (!line.empty())
  {
    const std::size_t end = commas ? line.find(',') : line.find_first_of(blanks);
    // Blanks go first, so that quotes with blanks around them are at the ends when their turn
    // comes. The words are views into the caller's line and last no longer than its text.
    const std::string_view word = trimmed(trimmed(line.substr(0, end), blanks), "\"");
    // Between blanks an empty word is only a run of them, or the blank after "//", and is dropped.
    // Between commas it is a column without a name, and must keep its place or the later columns
    // would shift: "x,,y" gives three.
    if (commas || !word.empty())
      words.push_back(word);
    // A comma that ends the line leaves nothing behind it, so the loop stops without adding a
    // name.
    line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  }
  // "X,Y,Z," names three columns, not four.
  if (commas && !words.empty() && words.back().empty())
    words.pop_back();
  return words;
}

} // namespace

// Names are gathered in a local list, so a refused text leaves the caller's columns as they were.
std::optional<std::string> read_columns(const std::string& text, Columns& columns)
{
  Columns read;
  for (std::size_t start = 0;;)
  {
    const std::size_t end = text.find(',', start);
    // At the last name end is npos, and substr cuts the huge count to what is left. An empty text
    // or a comma at the end gives an empty name, which the table lacks, so both are refused.
    const std::string_view name = trimmed(std::string_view(text).substr(start, end - start), blanks);
    const std::optional<Column> column = column_named(name);
    if (!column)
      return "--columns takes " + names_taken() + ", separated by commas (got " +
             (text.empty() ? std::string("nothing")
                           : "\"" + printable(std::string(name)) + "\" in " + printable(text)) +
             ")";
    read.push_back(*column);
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  if (const auto problem = broken_rule(read))
    return "--columns " + *problem + " (got " + printable(text) + ")";
  columns = read;
  return std::nullopt;
}

bool is_header(std::string_view line)
{
  // The slashes decide alone, whatever names follow; header_columns then judges those.
  if (trimmed(line, blanks).substr(0, 2) == "//")
    return true;
  const std::vector<std::string_view> words = header_names(line);
  // An unknown first name compares unequal to x, so a line of numbers such as "1.5 2 3" is taken
  // for data.
  return !words.empty() && column_named(words.front()) == Column::x;
}

std::optional<std::string> header_columns(std::string_view line, Columns& columns)
{
  Columns named;
  // An unknown or empty name still adds an entry, so positions in the list match the columns of
  // the lines below the header.
  for (std::string_view name : header_names(line))
    named.push_back(column_named(name).value_or(Column::skipped));
  if (const auto problem = broken_rule(named))
    return problem;
  columns = named;
  return std::nullopt;
}

std::optional<std::string> columns_unusable_for(const std::string& input)
{
  // Judged by the extension alone, without opening the file; a name with no known extension is
  // refused like one of another format.
  if (input_format(input) == Format::xyz)
    return std::nullopt;
  return "--columns names the columns of a text file (" + format_extensions(Format::xyz) + "); " +
         printable(input) + " is not one";
}

bool names_normal(const Columns& columns)
{
  // One component is enough: broken_rule lets nx through only together with ny and nz.
  return std::find(columns.begin(), columns.end(), Column::nx) != columns.end();
}

bool names_colour(const Columns& columns)
{
  // Red likewise stands for the whole colour.
  return std::find(columns.begin(), columns.end(), Column::red) != columns.end();
}
