/*
 * Turns a PLY stream into scan points in two stages. The header becomes a list of elements with
 * their typed properties in file order; then read_ply walks that list and hands each element that
 * has items to the ascii or the binary reader. Both gather a vertex's values in an array of nine
 * slots and build the point from it with point_of. The data has no index, so elements and
 * properties of no use to the points are still read through to reach what follows them. The
 * readers lean on what the header stage has refused, such as items without properties or
 * coordinates that are lists.
 */
#include "io/read_ply.h"

#include "io/colour_channels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace {

// A double holds any value of these eight types exactly, which is why the readers can pass all
// values on as double.
enum class Scalar
{
  int8,
  uint8,
  int16,
  uint16,
  int32,
  uint32,
  float32,
  float64
};

struct Scalar_type
{
  const char* name;
  const char* sized_name; // the same type under its other name
  Scalar scalar;
  // Bytes in a binary file; at most 8, the size of the buffer in read_binary, and never 0, since
  // list lengths are bounded by dividing by it.
  std::size_t size;
};

constexpr std::array<Scalar_type, 8> scalar_types = {{
    {"char", "int8", Scalar::int8, 1},
    {"uchar", "uint8", Scalar::uint8, 1},
    {"short", "int16", Scalar::int16, 2},
    {"ushort", "uint16", Scalar::uint16, 2},
    {"int", "int32", Scalar::int32, 4},
    {"uint", "uint32", Scalar::uint32, 4},
    {"float", "float32", Scalar::float32, 4},
    {"double", "float64", Scalar::float64, 8},
}};

// "list" and the empty word are in no row, so a list of lists or a line cut short comes back as
// nullopt and is refused by read_property.
std::optional<Scalar_type> scalar_type_named(std::string_view name)
{
  for (const Scalar_type& type : scalar_types)
    if (name == type.name || name == type.sized_name)
      return type;
  return std::nullopt;
}

// Where a vertex property goes: x, y, z, nx, ny, nz, then the colour; none
// for the rest.
constexpr std::array<const char*, 9> point_properties = {"x", "y", "z", "nx", "ny", "nz",
                                                         "red", "green", "blue"};
// Slots 0 to 2 are the coordinates, 3 to 5 the normal, 6 to 8 the colour. Element::coloured,
// point_of and read_header use these numbers literally, so the order of point_properties cannot
// change alone.
constexpr std::size_t first_colour_slot = 6;
typedef std::array<double, point_properties.size()> Vertex_values;

struct Property
{
  // For a list this is the type of its entries, not of its length.
  Scalar_type type;
  std::optional<Scalar_type> count_type; // set for a list
  // At -1 the value is read only to get past it.
  int slot = -1;                         // in point_properties, for a vertex
};

struct Element
{
  std::string name;
  std::uint64_t count = 0;
  // In header order, which is the order of the values within an item.
  std::vector<Property> properties;
  bool vertices = false;
  std::array<bool, point_properties.size()> has{}; // which point properties it holds
  // Means something only where coloured() holds; a channel the header lacks keeps the zero
  // enumerator, int8.
  std::array<Scalar, 3> colour_types{};             // of red, green and blue, each its own
  bool coloured() const { return has[6] && has[7] && has[8]; }
};

enum class Encoding
{
  ascii,
  little_endian,
  big_endian
};

struct Header
{
  Encoding encoding = Encoding::ascii;
  std::vector<Element> elements;
};

std::string line_at(const Input_file& file) { return "line " + std::to_string(file.line_number()); }

// A property line of the header, after its keyword, onto `element`: where
// a vertex's property is one of ours, its slot, checked for its type.
void read_property(Input_file& file, std::string_view rest, Element& element)
{
  Property property;
  // Words are taken off `rest` one by one: "property float x" gives type float and name x, while
  // "property list uchar int vertex_indices" gives count type uchar, entry type int and then the
  // name.
  std::string_view type = next_word(rest);
  const bool list = type == "list";
  if (list)
  {
    property.count_type = scalar_type_named(next_word(rest));
    type = next_word(rest);
  }
  const std::optional<Scalar_type> value_type = scalar_type_named(type);
  const std::string_view name = next_word(rest);
  // An unknown count type must be caught here: left empty, count_type would make the list pass for
  // a single number.
  if (!value_type || (list && !property.count_type) || name.empty() || !next_word(rest).empty())
    file.fail(line_at(file) + " is not \"property TYPE NAME\" or \"property list TYPE TYPE NAME\" "
                              "with PLY's types (char, uchar, short, ushort, int, uint, float, "
                              "double)");
  property.type = *value_type;
  // Only vertices get slots, so a face's "red" or "x" stays at -1 and cannot overwrite a vertex's
  // value.
  if (element.vertices)
  {
    const auto slot = std::find(point_properties.begin(), point_properties.end(), name);
    if (slot != point_properties.end())
    {
      property.slot = int(slot - point_properties.begin());
      // False for a list even of floats, so a list named x is refused below with "list" as its
      // type.
      const bool real = !list && (value_type->scalar == Scalar::float32 ||
                                  value_type->scalar == Scalar::float64);
      const bool colour = std::size_t(property.slot) >= first_colour_slot;
      if (colour && list)
        file.fail("vertex property " + std::string(name) +
                  " is a list; a colour must be a number");
      if (!real && !colour)
        file.fail("vertex property " + std::string(name) + " is of type " +
                  std::string(list ? "list" : type) +
                  "; coordinates and normals must be float or double");
      // Green, for one, has slot 7 and so becomes colour type 1.
      if (colour)
        element.colour_types[std::size_t(property.slot) - first_colour_slot] = value_type->scalar;
      element.has[std::size_t(property.slot)] = true;
    }
  }
  // Kept even without a slot: leaving it out would shift the reading of the values after it.
  element.properties.push_back(property);
}

Header read_header(Input_file& file)
{
  Header header;
  std::string_view line;
  if (!file.next_line(line) || next_word(line) != "ply" || !next_word(line).empty())
    file.fail("line 1 is not \"ply\"");
  bool has_format = false;
  // An element's properties follow its own line, so it can be judged only when the next element
  // starts or the header ends; hence the calls in both places.
  auto check_last_element = [&] {
    // Items without properties take no bytes: a large count would add
    // points without end.
    if (!header.elements.empty() && header.elements.back().count > 0 &&
        header.elements.back().properties.empty())
      file.fail("an element of its header has items but no properties");
  };
  for (;;)
  {
    if (!file.next_line(line))
      file.fail("its header has no end_header line");
    std::string_view rest = line;
    const std::string_view keyword = next_word(rest);
    if (keyword == "end_header")
      break;
    if (keyword == "format")
    {
      const std::string_view encoding = next_word(rest), version = next_word(rest);
      // An unknown encoding below sets this back to false, so both version and encoding must be
      // right.
      has_format = version == "1.0" && next_word(rest).empty();
      if (encoding == "ascii")
        header.encoding = Encoding::ascii;
      else if (encoding == "binary_little_endian")
        header.encoding = Encoding::little_endian;
      else if (encoding == "binary_big_endian")
        header.encoding = Encoding::big_endian;
      else
        has_format = false;
      if (!has_format)
        file.fail(line_at(file) + " is not \"format ascii 1.0\", \"format binary_little_endian 1.0\" "
                                  "or \"format binary_big_endian 1.0\"");
    }
    else if (keyword == "element")
    {
      // Must come before the push_back: the new element has no properties yet and would itself be
      // refused.
      check_last_element();
      Element element;
      element.name = std::string(next_word(rest));
      if (element.name.empty() || !read_count(next_word(rest), element.count) ||
          !next_word(rest).empty())
        file.fail(line_at(file) + " is not \"element NAME COUNT\"");
      // Set before the property lines are read, as read_property gives out slots by it.
      element.vertices = element.name == "vertex" || element.name == "vertices";
      header.elements.push_back(std::move(element));
    }
    else if (keyword == "property")
    {
      if (header.elements.empty())
        file.fail("a property of its header comes before any element");
      read_property(file, rest, header.elements.back());
    }
    // comment, obj_info and any other line say nothing about the data.
  }
  check_last_element();
  if (!has_format)
    file.fail("its header has no format line");
  // A vertex element with a count of 0 may lack coordinates, since no point is made from it.
  for (const Element& element : header.elements)
    if (element.vertices && element.count > 0 && !(element.has[0] && element.has[1] && element.has[2]))
      file.fail("its vertex element lacks one of the properties x, y and z");
  return header;
}

// `items_read` counts whole items only: "it ends after 3 of the 10 vertices its header promises".
std::string truncated(const Element& element, std::uint64_t items_read)
{
  return "it ends after " + std::to_string(items_read) + " of the " + std::to_string(element.count) +
         (element.vertices ? " vertices" : " items of element " + element.name) +
         " its header promises";
}

// A channel's scale, by its declared type alone (colour.h).
Channel_type channel_type(Scalar scalar)
{
  // The 32-bit integer types fall under the default along with the 8-bit ones.
  switch (scalar)
  {
  case Scalar::int16:
  case Scalar::uint16: return Channel_type::sixteen_bit;
  case Scalar::float32:
  case Scalar::float64: return Channel_type::real;
  default: return Channel_type::eight_bit;
  }
}

// The point of a vertex's values; normals only where the vertex has all
// three, and so for the colour.
Scan_point point_of(const Element& element, const Vertex_values& values)
{
  const bool normal = element.has[3] && element.has[4] && element.has[5];
  Colour colour{};
  if (element.coloured())
    for (std::size_t c = 0; c < 3; ++c)
      colour[c] = eight_bit_value(values[first_colour_slot + c], channel_type(element.colour_types[c]));
  return Scan_point(Point(values[0], values[1], values[2]),
                    normal ? Vector(values[3], values[4], values[5]) : CGAL::NULL_VECTOR, colour);
}

bool all_finite(const Vertex_values& values)
{
  // Slots that no property fills hold 0, so only a NaN or infinity from the file can fail this.
  return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

// One binary value, in the host's order (little-endian: x86 and ARM as run).
double read_binary(Input_file& file, const Scalar_type& type, Encoding encoding, bool& complete)
{
  unsigned char bytes[8];
  // Reported apart from the value, since the 0 returned on a short read is also a value a file can
  // hold.
  complete = file.read_bytes(bytes, type.size);
  if (!complete)
    return 0;
  // Only the bytes read are turned: a big-endian uint16 of 00 01 becomes 01 00, which the host
  // reads as 1.
  if (encoding == Encoding::big_endian)
    std::reverse(bytes, bytes + type.size);
  // The argument serves only for its type. Copying the bytes avoids the alignment and aliasing
  // trouble of a pointer cast.
  auto as = [&](auto value) {
    std::memcpy(&value, bytes, sizeof value);
    return double(value);
  };
  switch (type.scalar)
  {
  case Scalar::int8: return as(std::int8_t());
  case Scalar::uint8: return as(std::uint8_t());
  case Scalar::int16: return as(std::int16_t());
  case Scalar::uint16: return as(std::uint16_t());
  case Scalar::int32: return as(std::int32_t());
  case Scalar::uint32: return as(std::uint32_t());
  case Scalar::float32: return as(float());
  case Scalar::float64: return as(double());
  }
  return 0;
}

void read_binary_element(Input_file& file, const Element& element, Encoding encoding,
                         PointList& points)
{
  // With a list, items differ in size, so the count cannot be checked ahead; a short file then
  // shows only as the items are read.
  const bool has_list = std::any_of(element.properties.begin(), element.properties.end(),
                                    [](const Property& p) { return bool(p.count_type); });
  if (!has_list && file.bytes_left())
  {
    // Every item takes the same bytes: the rest of the file holds so many.
    std::uint64_t item_size = 0;
    for (const Property& property : element.properties)
      item_size += property.type.size;
    // The header check rules out items without properties, so the divisor is not 0. Three floats
    // and three uchars make 15 bytes: 100 bytes left hold 6 items, and a count of 7 is refused
    // before anything is reserved.
    const std::uint64_t room = *file.bytes_left() / item_size;
    if (element.count > room)
      file.fail(truncated(element, room));
    if (element.vertices)
      points.reserve(points.size() + std::size_t(element.count));
  }
  // Shared by all items: each vertex overwrites the slots its properties have, and the others stay
  // 0.
  Vertex_values values{};
  for (std::uint64_t item = 0; item < element.count; ++item)
  {
    for (const Property& property : element.properties)
    {
      bool complete = false;
      // For a list this reads its length; the entries are skipped below.
      const double value = read_binary(file, property.count_type.value_or(property.type), encoding,
                                       complete);
      if (complete && property.count_type)
      {
        // Skipped, not held: no list is of use to the points. A count of a
        // float type may be anything a float is: it is a length only where
        // it is a whole number whose bytes a 64-bit count can hold.
        const std::string list = "item " + std::to_string(item + 1) + " of element " + element.name +
                                 " has a list ";
        if (value < 0)
          file.fail(list + "of negative length");
        // Written as a negation so that a NaN, which passes the test for negative lengths, fails
        // here.
        if (!(value == std::floor(value)))
          file.fail(list + "whose length is not a whole number");
        // Half the 64-bit range, in entries: the cast and the product below then cannot overflow.
        // Infinity equals its own floor and is stopped by this bound.
        const double largest = double(std::numeric_limits<std::uint64_t>::max() / 2) / property.type.size;
        if (!(value <= largest))
          file.fail(list + "longer than any file");
        const std::uint64_t bytes = std::uint64_t(value) * property.type.size;
        // A list of 3 ints skips 12 bytes. Where the bytes left are known, a length beyond them is
        // refused without trying the skip.
        complete = (!file.bytes_left() || bytes <= *file.bytes_left()) && file.skip_bytes(bytes);
      }
      if (!complete)
        file.fail(truncated(element, item));
      // A list has no slot, as read_property refuses one under any point property's name, so a
      // length is never stored as a coordinate.
      if (property.slot >= 0)
        values[std::size_t(property.slot)] = value;
    }
    if (element.vertices)
    {
      if (!all_finite(values))
        file.fail("vertex " + std::to_string(item + 1) + holds_no_finite_number);
      points.push_back(point_of(element, values));
    }
  }
}

void read_ascii_element(Input_file& file, const Element& element, PointList& points)
{
  // This limits only the reservation; a count too large for the file is refused when the lines run
  // out. With x, y and z a vertex takes at least 6 bytes, so 60 bytes left reserve room for 10 at
  // most.
  if (element.vertices && file.bytes_left())
    // A value takes two bytes at least: a digit and a blank or line end.
    points.reserve(points.size() + std::size_t(std::min<std::uint64_t>(
                                       element.count, *file.bytes_left() / (2 * element.properties.size()))));
  const std::string not_one_item =
      " is not one " + (element.vertices ? std::string("vertex") : "item of element " + element.name) +
      " as the header describes it";
  Vertex_values values{};
  std::string_view line;
  for (std::uint64_t item = 0; item < element.count; ++item)
  {
    std::string_view rest;
    do
    {
      if (!file.next_line(line))
        file.fail(truncated(element, item));
      rest = line;
    } while (next_word(rest).empty()); // blank lines between items
    // The test for a blank line took the first word off `rest`, so the line is started again.
    rest = line;
    for (const Property& property : element.properties)
    {
      std::uint64_t listed = 0;
      if (property.count_type && !read_count(next_word(rest), listed))
        file.fail(line_at(file) + not_one_item);
      // A huge count stops at the first missing word.
      for (std::uint64_t index = 0; index < (property.count_type ? listed : 1); ++index)
      {
        double value = 0;
        Reading reading = read_real(next_word(rest), value);
        // Held at the declared precision, as a binary file holds it: 1e39
        // is no finite float.
        if (reading == Reading::finite && property.type.scalar == Scalar::float32)
        {
          value = double(float(value));
          reading = std::isfinite(value) ? Reading::finite : Reading::not_finite;
        }
        if (reading == Reading::not_finite && property.slot >= 0)
          file.fail(line_at(file) + holds_no_finite_number);
        // Reached by a missing or malformed word, and also by a non-finite value in a property
        // without a slot.
        if (reading != Reading::finite)
          file.fail(line_at(file) + not_one_item);
        if (property.slot >= 0)
          values[std::size_t(property.slot)] = value;
      }
    }
    // An item fills exactly one line, so words left over mean the line does not match the header.
    if (!next_word(rest).empty())
      file.fail(line_at(file) + not_one_item);
    if (element.vertices)
      points.push_back(point_of(element, values));
  }
}

} // namespace

bool read_ply(Input_file& file, PointList& points)
{
  const Header header = read_header(file);
  bool coloured = false;
  for (const Element& element : header.elements)
  {
    // Elements without items do not count, so a header that declares colours for no vertices does
    // not make the scan coloured.
    coloured = coloured || (element.vertices && element.count > 0 && element.coloured());
    // Only an element without items may have no properties.
    if (element.count == 0)
      continue;
    if (header.encoding == Encoding::ascii)
      read_ascii_element(file, element, points);
    else
      read_binary_element(file, element, header.encoding, points);
  }
  return coloured;
}
