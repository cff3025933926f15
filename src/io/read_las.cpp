#include "io/read_las.h"

#include "io/colour_channels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The header up to the 1.2 fields every version has; 1.3 adds the waveform
// start, 1.4 the extended records and the 64-bit counts.
constexpr std::size_t header_1_0 = 227, header_1_3 = 235, header_1_4 = 375;
constexpr std::size_t vlr_header = 54;

// Each point format's shortest record, and where its red, green and blue
// start (0 where it has none). Positions are the first 12 bytes in all.
struct Point_format
{
  std::size_t length;
  std::size_t rgb;
};
constexpr std::array<Point_format, 11> point_formats = {{
    {20, 0}, {28, 0}, {26, 20}, {34, 28}, {57, 0}, {63, 28},
    {30, 0}, {36, 30}, {38, 30}, {59, 0}, {67, 30},
}};

template <typename T> T value_at(const unsigned char* bytes, std::size_t at)
{
  T value;
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

struct Header
{
  unsigned version_minor = 0;
  std::size_t header_size = 0;
  std::uint32_t point_offset = 0;
  std::uint32_t vlr_count = 0;
  unsigned format = 0;
  std::size_t record_length = 0;
  std::uint64_t count = 0;
  std::array<double, 3> scale{}, offset{};
};

Header read_header(Input_file& file)
{
  std::array<unsigned char, header_1_4> bytes{};
  if (!file.read_bytes(bytes.data(), header_1_0))
    file.fail("it ends inside its header, before byte " + std::to_string(header_1_0));
  if (std::memcmp(bytes.data(), "LASF", 4) != 0)
    file.fail("it does not start with \"LASF\"; it is no LAS file");
  Header header;
  const unsigned major = bytes[24];
  header.version_minor = bytes[25];
  if (major != 1 || header.version_minor > 4)
    file.fail("its version is " + std::to_string(major) + "." + std::to_string(header.version_minor) +
              "; LAS 1.0 to 1.4 are read");
  const std::size_t version_size =
      header.version_minor >= 4 ? header_1_4 : header.version_minor == 3 ? header_1_3 : header_1_0;
  header.header_size = value_at<std::uint16_t>(bytes.data(), 94);
  if (header.header_size < version_size)
    file.fail("its header size is " + std::to_string(header.header_size) + " bytes, less than the " +
              std::to_string(version_size) + " of LAS 1." + std::to_string(header.version_minor));
  if (version_size > header_1_0 && !file.read_bytes(bytes.data() + header_1_0, version_size - header_1_0))
    file.fail("it ends inside its header, before byte " + std::to_string(version_size));
  header.point_offset = value_at<std::uint32_t>(bytes.data(), 96);
  header.vlr_count = value_at<std::uint32_t>(bytes.data(), 100);
  const unsigned format_byte = bytes[104];
  // LASzip marks compressed points in the top bits of the format.
  if (format_byte & 0xc0)
    file.fail("its points are compressed (LAZ); name it .laz to read it through the LAZ decoder");
  header.format = format_byte;
  if (header.format >= point_formats.size())
    file.fail("its point format is " + std::to_string(header.format) + "; formats 0 to 10 are read");
  header.record_length = value_at<std::uint16_t>(bytes.data(), 105);
  const std::size_t shortest = point_formats[header.format].length;
  if (header.record_length < shortest)
    file.fail("its point records are " + std::to_string(header.record_length) +
              " bytes long, shorter than the " + std::to_string(shortest) + " of point format " +
              std::to_string(header.format));
  header.count = value_at<std::uint32_t>(bytes.data(), 107);
  // 1.4 keeps the legacy count at 0 where the points are too many for it,
  // or in formats 6 to 10; the 64-bit one is the count.
  if (header.version_minor >= 4)
    if (const std::uint64_t count = value_at<std::uint64_t>(bytes.data(), 247); count != 0)
      header.count = count;
  for (std::size_t axis = 0; axis < 3; ++axis)
  {
    header.scale[axis] = value_at<double>(bytes.data(), 131 + 8 * axis);
    header.offset[axis] = value_at<double>(bytes.data(), 155 + 8 * axis);
    if (!std::isfinite(header.scale[axis]) || header.scale[axis] == 0 || !std::isfinite(header.offset[axis]))
      file.fail("its " + std::string(1, char('x' + axis)) + " scale or offset is not a finite number, " +
                "or the scale is 0");
  }
  if (header.point_offset < header.header_size)
    file.fail("its point data would start at byte " + std::to_string(header.point_offset) +
              ", inside its " + std::to_string(header.header_size) + "-byte header");
  if (file.bytes_left() && header.point_offset - version_size > *file.bytes_left())
    file.fail("its point data would start at byte " + std::to_string(header.point_offset) +
              ", past its end at byte " + std::to_string(version_size + *file.bytes_left()));
  if (!file.skip_bytes(header.header_size - version_size))
    file.fail("it ends inside its header, before byte " + std::to_string(header.header_size));
  return header;
}

// The variable-length records between the header and the points: none is
// of use to the points, but LASzip's says the points are compressed.
void read_records(Input_file& file, const Header& header)
{
  std::uint64_t at = header.header_size;
  for (std::uint32_t record = 0; record < header.vlr_count && at + vlr_header <= header.point_offset; ++record)
  {
    std::array<unsigned char, vlr_header> bytes;
    if (!file.read_bytes(bytes.data(), bytes.size()))
      file.fail("it ends inside its variable-length record " + std::to_string(record + 1));
    at += vlr_header;
    const std::uint16_t length = value_at<std::uint16_t>(bytes.data(), 20);
    if (std::memcmp(bytes.data() + 2, "laszip encoded", 15) == 0 &&
        value_at<std::uint16_t>(bytes.data(), 18) == 22204)
      file.fail("its points are compressed (LAZ); name it .laz to read it through the LAZ decoder");
    if (at + length > header.point_offset)
      file.fail("its variable-length record " + std::to_string(record + 1) +
                " runs past the start of its point data at byte " + std::to_string(header.point_offset));
    if (!file.skip_bytes(length))
      file.fail("it ends inside its variable-length record " + std::to_string(record + 1));
    at += length;
  }
  if (!file.skip_bytes(header.point_offset - at))
    file.fail("it ends before its point data at byte " + std::to_string(header.point_offset));
}

std::string truncated(std::uint64_t read, std::uint64_t count)
{
  return "it ends after " + std::to_string(read) + " of the " + std::to_string(count) +
         " points its header promises";
}

} // namespace

bool read_las(Input_file& file, PointList& points)
{
  const Header header = read_header(file);
  read_records(file, header);
  if (file.bytes_left() && header.count > *file.bytes_left() / header.record_length)
    file.fail(truncated(*file.bytes_left() / header.record_length, header.count));

  const std::size_t rgb = point_formats[header.format].rgb;
  // The format declares 16 bits a channel, but many writers store 8-bit
  // colours in them (the Autzen sample's run from 40 to 236), and read as
  // 16-bit those mesh black. A file whose every value fits in 8 bits is
  // read as 8-bit, as point-cloud viewers read it: one scale for the whole
  // file, which shows only once every point has been read.
  std::vector<std::array<std::uint16_t, 3>> colours;
  std::uint16_t brightest = 0;
  if (file.bytes_left())
  {
    points.reserve(points.size() + std::size_t(header.count));
    if (rgb)
      colours.reserve(std::size_t(header.count));
  }
  const std::size_t first = points.size();

  // A block of records a read: a call per record would cost more than the
  // records' arithmetic.
  const std::size_t block_records = std::max<std::size_t>(1, (std::size_t(1) << 20) / header.record_length);
  std::vector<unsigned char> block(block_records * header.record_length);
  for (std::uint64_t read = 0; read < header.count;)
  {
    const std::size_t records = std::size_t(std::min<std::uint64_t>(block_records, header.count - read));
    const std::size_t got = file.read_up_to(block.data(), records * header.record_length);
    if (got < records * header.record_length)
      file.fail(truncated(read + got / header.record_length, header.count)); // a pipe that ends early
    for (std::size_t r = 0; r < records; ++r)
    {
      const unsigned char* record = block.data() + r * header.record_length;
      const double x = value_at<std::int32_t>(record, 0) * header.scale[0] + header.offset[0];
      const double y = value_at<std::int32_t>(record, 4) * header.scale[1] + header.offset[1];
      const double z = value_at<std::int32_t>(record, 8) * header.scale[2] + header.offset[2];
      if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        file.fail("point " + std::to_string(read + r + 1) + holds_no_finite_number);
      points.emplace_back(Point(x, y, z), CGAL::NULL_VECTOR);
      if (rgb)
      {
        const std::array<std::uint16_t, 3> colour = {value_at<std::uint16_t>(record, rgb),
                                                     value_at<std::uint16_t>(record, rgb + 2),
                                                     value_at<std::uint16_t>(record, rgb + 4)};
        brightest = std::max({brightest, colour[0], colour[1], colour[2]});
        colours.push_back(colour);
      }
    }
    read += records;
  }
  if (!rgb)
    return false;
  const Channel_type type = brightest <= 255 ? Channel_type::eight_bit : Channel_type::sixteen_bit;
  for (std::size_t i = 0; i < colours.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c)
      points[first + i].colour[c] = eight_bit_value(colours[i][c], type);
  return header.count > 0;
}
