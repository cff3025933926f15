// Writes the LAS fuzzers' seeds into the folder named: small files of each
// version's header, with and without colour, 8- and 16-bit colours, extra
// bytes, 1.4's 64-bit count alone; and, for the LAZ stream, one compressed
// file the LAS reader must refuse.
#include "../las_writer.h"

#include <fstream>
#include <iostream>
#include <string>

using namespace las_writer;

namespace {

Las_file points_of(unsigned minor, unsigned format, std::uint16_t brightest)
{
  Las_file las;
  las.minor = minor;
  las.format = format;
  las.scale = {0.01, 0.01, 0.01};
  las.offset = {1000, 2000, 30};
  for (int i = 0; i < 8; ++i)
  {
    las.points.push_back({1000.0 + (i & 1), 2000.0 + (i >> 1 & 1), 30.0 + (i >> 2 & 1)});
    las.colours.push_back({std::uint16_t(brightest - i), std::uint16_t(i * 9), std::uint16_t(brightest / 2)});
  }
  return las;
}

void write(const std::string& path, const std::string& bytes)
{
  std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2)
  {
    std::cerr << "usage: las_seeds FOLDER\n";
    return 2;
  }
  const std::string to = std::string(argv[1]) + "/";
  write(to + "v12_format0.las", las_bytes(points_of(2, 0, 0)));
  write(to + "v12_format2_rgb8.las", las_bytes(points_of(2, 2, 250)));
  write(to + "v12_format3_rgb16.las", las_bytes(points_of(2, 3, 65000)));
  write(to + "v13_format1.las", las_bytes(points_of(3, 1, 0)));
  Las_file wide = points_of(4, 6, 0);
  wide.legacy_count = false;
  write(to + "v14_format6_count64.las", las_bytes(wide));
  write(to + "v14_format7_rgb16.las", las_bytes(points_of(4, 7, 60000)));
  Las_file extra = points_of(4, 10, 200);
  extra.extra_bytes = 3;
  write(to + "v14_format10_extra.las", las_bytes(extra));
  write(to + "v12_format3.laz", laz_bytes(points_of(2, 3, 65000)));
  return 0;
}
