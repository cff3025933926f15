#include "read.h"

#include "formats.h"

#include "input_file.h"
#include "read_ply.h"

#include <algorithm>
#include <array>
#include <cctype>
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

// Appends the point of a line "x y z" or "x y z nx ny nz" (values past the
// sixth are ignored), or throws naming the line, after "line N", `is_not`.
void add_point(Input_file& file, std::string_view line, bool normal_required, const std::string& is_not,
               PointList& points)
{
  std::array<double, 6> values{};
  std::size_t count = 0;
  bool unreadable = false;
  for (; count < values.size(); ++count)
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
  if (!(count == 6 || (count == 3 && !normal_required && !unreadable)))
    file.fail("line " + std::to_string(file.line_number()) + " " + is_not);
  points.emplace_back(Point(values[0], values[1], values[2]),
                      count == 6 ? Vector(values[3], values[4], values[5]) : CGAL::NULL_VECTOR);
}

void read_xyz(Input_file& file, PointList& points)
{
  for (std::string_view line; next_data_line(file, line);)
  {
    // An optional count, alone on line 1, is never used.
    std::string_view rest = line;
    std::uint64_t count = 0;
    if (file.line_number() == 1 && read_count(next_word(rest), count) && next_word(rest).empty())
      continue;
    add_point(file, line, false, "is not \"x y z\" or \"x y z nx ny nz\"", points);
  }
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

PointList read_points(const std::string& path)
{
  const std::optional<Format> format = input_format(path);
  if (!format)
    throw Run_error("Error: cannot read file " + path + ": unknown format; use " +
                    input_extensions());

  PointList points;
  try
  {
    Input_file file(path);
    switch (*format)
    {
    case Format::ply:
      read_ply(file, points);
      break;
    case Format::off:
      read_off(file, points);
      break;
    default:
      read_xyz(file, points);
    }
  }
  catch (const std::bad_alloc&)
  {
    throw Run_error("Error: out of memory while reading " + path + ", after " +
                    std::to_string(points.size()) + " points");
  }
  if (points.empty())
    throw Run_error("Error: no points in " + path);
  return points;
}
