#include "read.h"

#include <CGAL/IO/read_off_points.h>
#include <CGAL/IO/read_ply_points.h>
#include <CGAL/IO/read_xyz_points.h>
#include <CGAL/property_map.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

std::string extension_of(const std::string& path)
{
  std::string extension = std::filesystem::path(path).extension().string();
  if (!extension.empty())
    extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return extension;
}

PointList read_points(const std::string& path)
{
  const std::string format = extension_of(path);
  if (format != "xyz" && format != "pwn" && format != "ply" && format != "off")
    throw Run_error("Error: cannot read file " + path +
                    ": unknown format; use .xyz, .pwn, .ply or .off");

  PointList points;
  const auto normals = CGAL::parameters::normal_map(
      CGAL::make_normal_of_point_with_normal_map(PointList::value_type()));
  // Binary PLY needs a binary stream; the text readers do not mind one.
  std::ifstream stream(path, std::ios_base::in | std::ios_base::binary);
  bool read = false;
  if (stream)
  {
    if (format == "ply")
      read = CGAL::IO::read_PLY(stream, std::back_inserter(points), normals);
    else if (format == "off")
      read = CGAL::IO::read_OFF(stream, std::back_inserter(points), normals);
    else
      read = CGAL::IO::read_XYZ(stream, std::back_inserter(points), normals);
  }
  // A stream that stops on a read error (a directory, say) has not reached
  // the end of the file and fails too.
  if (!read || stream.bad())
    throw Run_error("Error: cannot read file " + path);
  if (points.empty())
    throw Run_error("Error: no points in " + path);
  return points;
}
