#include "io/read.h"

#include "core/messages.h"
#include "io/colour_channels.h"
#include "io/columns.h"
#include "io/formats.h"
#include "io/input_file.h"
#include "io/read_las.h"
#include "io/read_laz.h"
#include "io/read_ply.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <new>

namespace {

// The text formats are read by hand, not by the library's readers: those
// let a line grow without bound, skip or accept what does not parse (OFF
// drops a vertex of nan, xyz takes "1 2 3 a b c" for a point without a
// normal) and print their own line, naming no file, on std::cerr.

// The next line with something on it but a comment; false at the end.
bool next_data_line(Input_file& file, std::string_view& line)
{
  while (file.next_line(line))
  {
    std::string_view rest = line;
    const std::string_view first = next_word(rest);
    if (!first.empty() && first[0] != '#')
      return true;
  }
  return false;
}

// What the columns past x y z hold on every line that has them, where
// neither a header nor --columns names them. Text exports carry colours as
// often as normals (`x y z r g b`, `x y z nx ny nz r g b`): a triple of
// whole numbers from 0 to 255, some above 1, is a colour, never a normal. A
// normal of whole numbers (0 0 1, say) is one of 0s and 1s. Other counts
// than 3, 6 and 9 cannot be told apart by their values: `x y z i r g b`, a
// laser scanner's, and `x y z r g b a` hold the same numbers.
constexpr std::size_t most_columns = 9;

struct Column_kinds
{
  std::array<bool, most_columns> byte_only; // whole numbers from 0 to 255 only
  std::array<bool, most_columns> above_one; // some value above 1
  std::size_t widest = 0;                   // the most values on a line, up to most_columns

  Column_kinds() { byte_only.fill(true), above_one.fill(false); }

  void add(const std::array<double, most_columns>& values, std::size_t count)
  {
    widest = std::max(widest, count);
    for (std::size_t c = 3; c < count; ++c)
    {
      byte_only[c] = byte_only[c] && values[c] >= 0 && values[c] <= 255 && values[c] == std::floor(values[c]);
      above_one[c] = above_one[c] || values[c] > 1;
    }
  }

  // Whether columns first..first+2 are a colour: some line has them all.
  bool colour_at(std::size_t first) const
  {
    if (first + 3 > widest)
      return false;
    bool above = false;
    for (std::size_t c = first; c < first + 3; ++c)
    {
      if (!byte_only[c])
        return false;
      above = above || above_one[c];
    }
    return above;
  }
};

// The refusal of a line of `count` values that no header or --columns
// names, with a --columns that fits it: an intensity, then the colour, as
// laser scanners export them, and the rest skipped.
[[noreturn]] void fail_unnamed(const Input_file& file, std::size_t count)
{
  std::string example = "x,y,z,i,r,g,b";
  for (std::size_t column = 7; column < count; ++column)
    example += ",_";
  file.fail("line " + std::to_string(file.line_number()) + " holds " + std::to_string(count) +
            " values, and no header line names its columns; name them with --columns, as --columns " +
            example);
}

// Appends the point of a line "x y z" or "x y z" and more values, its
// normal from columns 4 to 6, and columns 7 to 9 to `more` where the line
// has them; or throws naming the line, after "line N", `is_not`. A line of
// points (`kinds` given) of 7, 8 or more than 9 values is refused, asking
// for its columns' names; OFF's vertex lines stop at the normal.
void add_point(Input_file& file, std::string_view line, bool normal_required, const std::string& is_not,
               PointList& points, Column_kinds* kinds = nullptr,
               std::vector<std::array<double, 3>>* more = nullptr)
{
  std::array<double, most_columns> values{};
  std::size_t count = 0;
  bool unreadable = false;
  for (; count < (kinds ? most_columns : 6); ++count)
  {
    const std::string_view word = next_word(line);
    if (word.empty())
      break;
    const Reading reading = read_real(word, values[count]);
    if (reading == Reading::not_finite)
      file.fail("line " + std::to_string(file.line_number()) + holds_no_finite_number);
    if ((unreadable = reading == Reading::not_a_number))
      break;
  }
  if (!(count >= 6 || (count == 3 && !normal_required && !unreadable)))
    file.fail("line " + std::to_string(file.line_number()) + " " + is_not);
  // A line's values are its numbers before its first word that is none:
  // nine numbers and then a label are read as ever, nine and a tenth number
  // are columns that need their names.
  double past = 0;
  if (kinds && count == most_columns)
    while (read_real(next_word(line), past) != Reading::not_a_number)
      ++count;
  if (kinds && count > 6 && count != most_columns)
    fail_unnamed(file, count);
  points.emplace_back(Point(values[0], values[1], values[2]),
                      count >= 6 ? Vector(values[3], values[4], values[5]) : CGAL::NULL_VECTOR);
  if (!kinds)
    return;
  kinds->add(values, count);
  if (count > 6)
  {
    more->resize(points.size() - 1, {0, 0, 0});
    more->push_back({values[6], values[7], values[8]});
  }
}

// Text colours are 8-bit: whole numbers from 0 to 255, wherever they stand.
Colour colour_of(double red, double green, double blue)
{
  const auto channel = [](double value) { return eight_bit_value(value, Channel_type::eight_bit); };
  return {channel(red), channel(green), channel(blue)};
}

// The columns past x y z by what they hold, once every line is read;
// whether they carry colours.
bool colours_by_values(Input_file& file, const Column_kinds& kinds, std::vector<std::array<double, 3>>& more,
                       PointList& points)
{
  // Colours are not normals: the colour is read where it is, the normals
  // where the other triple is, if the lines have one.
  const bool colour_first = kinds.colour_at(3);
  const bool nine = kinds.widest == most_columns;
  const bool colour_second = nine && kinds.colour_at(6);
  if (colour_first && colour_second)
    file.fail("columns 4 to 9 hold whole numbers from 0 to 255 on every line, two colours and "
              "no normals; write \"x y z nx ny nz r g b\" with the normals, or \"x y z r g b\"");
  // Nine columns with a normal and no colour leave a triple that no value
  // tells the meaning of (a colour of reals, a second normal): dropped
  // unsaid, it would be lost.
  if (nine && !colour_first && !colour_second)
    file.fail("columns 7 to 9 hold no colour on every line (text colours are whole numbers from 0 "
              "to 255); name the columns with --columns: x,y,z,nx,ny,nz,_,_,_ skips the last three");
  if (!colour_first && !colour_second)
    return false;
  more.resize(points.size(), {0, 0, 0});
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    Scan_point& p = points[i];
    const Vector read = p.normal();
    if (colour_second)
      p.colour = colour_of(more[i][0], more[i][1], more[i][2]);
    else
    {
      p.colour = colour_of(read.x(), read.y(), read.z());
      p.normal() = kinds.widest == most_columns ? Vector(more[i][0], more[i][1], more[i][2])
                                                : CGAL::NULL_VECTOR;
    }
  }
  return true;
}

// Columns a header line or --columns names.
struct Named_columns
{
  Named_columns(Columns columns, std::string named_by)
      : columns(std::move(columns)), named_by(std::move(named_by)), normal(names_normal(this->columns))
  {
  }
  Columns columns;
  std::string named_by; // "--columns", "its header"
  bool normal;          // whether they name a normal: asked once, not on every line
};

// Appends the point of a line of named columns. Its values are separated by
// blanks, or by commas as the exporters that name their columns write them
// ("1.5,2,3,255,0,0"); a skipped column may hold anything but a blank. A
// colour value that is not a whole number from 0 to 255 (a colour from 0
// to 1, or of 16 bits) is refused: text declares no type to scale it by.
void add_named_point(Input_file& file, std::string_view line, const Named_columns& named,
                     std::string& spaced, PointList& points)
{
  const std::string at_line = "line " + std::to_string(file.line_number());
  const auto fail_count = [&] {
    file.fail(at_line + " is not " + std::to_string(named.columns.size()) + " values, one for each column " +
              named.named_by + " names");
  };
  spaced.assign(line);
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::string_view rest = spaced;
  std::array<double, std::size_t(Column::skipped)> values{};
  // A line of other columns than named is what is wrong with it, before
  // any of its values.
  std::optional<std::string> wrong_value;
  const double top = channel_top(Channel_type::eight_bit);
  for (const Column column : named.columns)
  {
    const std::string_view word = next_word(rest);
    if (word.empty())
      fail_count();
    if (column == Column::skipped)
      continue;
    double& value = values[std::size_t(column)];
    const Reading reading = read_real(word, value);
    if (reading == Reading::not_a_number)
      fail_count();
    if (wrong_value)
      continue;
    if (reading == Reading::not_finite)
      wrong_value = at_line + holds_no_finite_number;
    else if (holds_colour(column) && !(value >= 0 && value <= top && value == std::floor(value)))
      wrong_value = at_line + " holds " + shortest(value) +
                    " in a colour column; text colours are whole numbers from 0 to " + shortest(top);
  }
  if (!next_word(rest).empty())
    fail_count();
  if (wrong_value)
    file.fail(*wrong_value);
  const auto value = [&](Column column) { return values[std::size_t(column)]; };
  points.emplace_back(Point(value(Column::x), value(Column::y), value(Column::z)),
                      named.normal
                          ? Vector(value(Column::nx), value(Column::ny), value(Column::nz))
                          : CGAL::NULL_VECTOR,
                      colour_of(value(Column::red), value(Column::green), value(Column::blue)));
}

// Reads the lines, and whether they carry colours. Their columns are those
// `given` names (--columns), else those of the file's header line, else
// told apart by what they hold.
bool read_xyz(Input_file& file, const Columns& given, PointList& points)
{
  std::optional<Named_columns> named;
  if (!given.empty())
    named = Named_columns{given, "--columns"};
  Column_kinds kinds;
  std::vector<std::array<double, 3>> more; // columns 7 to 9, where lines have them
  std::string spaced;
  // A header comes before the first point; an optional count, never used,
  // alone on line 1 or on the line after the header.
  bool header_may_follow = true, after_header = false;
  for (std::string_view line; next_data_line(file, line);)
  {
    std::string_view rest = line;
    std::uint64_t count = 0;
    if ((file.line_number() == 1 || after_header) && read_count(next_word(rest), count) && next_word(rest).empty())
    {
      after_header = false;
      continue;
    }
    after_header = false;
    if (header_may_follow && is_header(line))
    {
      header_may_follow = false;
      after_header = true;
      // --columns overrides the header, which may be the reason it is given.
      if (named)
        continue;
      Columns columns;
      if (const auto problem = header_columns(line, columns))
        file.fail("its header, line " + std::to_string(file.line_number()) + ", " + *problem +
                  "; name the columns with --columns");
      named = Named_columns{columns, "its header"};
      continue;
    }
    header_may_follow = false;
    if (named)
      add_named_point(file, line, *named, spaced, points);
    else
      add_point(file, line, false, "is not \"x y z\" or \"x y z nx ny nz\"", points, &kinds, &more);
  }
  if (named)
    return names_colour(named->columns) && !points.empty();
  return colours_by_values(file, kinds, more, points);
}

void read_off(Input_file& file, PointList& points)
{
  std::string_view line;
  if (!next_data_line(file, line))
    return;
  std::string_view rest = line;
  const std::string_view signature = next_word(rest);
  if (signature != "OFF" && signature != "NOFF")
    file.fail("line " + std::to_string(file.line_number()) + " is not \"OFF\" or \"NOFF\"");
  // The counts follow the signature, on its line or the next.
  if (std::string_view counts = rest; next_word(counts).empty())
  {
    if (!next_data_line(file, line))
      file.fail("it ends before the line of counts \"vertices faces edges\"");
    rest = line;
  }
  std::uint64_t vertices = 0, faces = 0, edges = 0;
  if (!read_count(next_word(rest), vertices) || !read_count(next_word(rest), faces) ||
      !read_count(next_word(rest), edges) || !next_word(rest).empty())
    file.fail("line " + std::to_string(file.line_number()) +
              " is not the counts \"vertices faces edges\"");
  // A vertex line takes six bytes at least: "0 0 0\n".
  if (file.bytes_left())
    points.reserve(std::size_t(std::min<std::uint64_t>(vertices, *file.bytes_left() / 6)));
  const std::string is_not = signature == "NOFF" ? "is not a vertex \"x y z nx ny nz\""
                                                 : "is not a vertex \"x y z\" or \"x y z nx ny nz\"";
  for (std::uint64_t read = 0; read < vertices; ++read)
  {
    if (!next_data_line(file, line))
      file.fail("it ends after " + std::to_string(read) + " of the " + std::to_string(vertices) +
                " vertices its header promises");
    add_point(file, line, signature == "NOFF", is_not, points);
  }
  // The faces are of no use to the points, and are not read.
}

} // namespace

Scan read_points(const std::string& path, const Columns& columns)
{
  const std::optional<Format> format = input_format(path);
  if (!format)
    throw Run_error("cannot read file " + path + ": unknown format; use " +
                    input_extensions());

  Scan scan;
  PointList& points = scan.points;
  try
  {
    // LAZ is read by a child process's reader, not from the file itself.
    if (*format == Format::laz)
      scan.coloured = read_laz(path, points);
    else
    {
      Input_file file(path);
      switch (*format)
      {
      case Format::las:
        scan.coloured = read_las(file, points);
        break;
      case Format::ply:
        scan.coloured = read_ply(file, points);
        break;
      case Format::off:
        read_off(file, points);
        break;
      default:
        scan.coloured = read_xyz(file, columns, points);
      }
    }
  }
  catch (const std::bad_alloc&)
  {
    throw Run_error("out of memory while reading " + path + ", after " +
                    std::to_string(points.size()) + " points");
  }
  if (points.empty())
    throw Run_error("no points in " + path);
  scan.has_normals = std::any_of(points.begin(), points.end(),
                                 [](const Scan_point& p) { return p.normal() != CGAL::NULL_VECTOR; });
  return scan;
}
