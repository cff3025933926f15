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
#include <set>
#include <sstream>

namespace {

// The library's PLY reader trusts the header in ways a damaged file breaks: a
// property before any element crashes it, an element of many items without
// properties makes it add points without end, and coordinates of an integer
// type fail its assertions. Returns what is wrong with the header, if
// anything; the reader itself judges the rest.
std::string ply_header_fault(std::istream& stream)
{
  bool in_element = false, in_vertices = false;
  std::size_t element_items = 0, element_properties = 0;
  auto element_fault = [&]() -> std::string {
    return in_element && element_items > 0 && element_properties == 0
               ? "an element of its header has items but no properties"
               : "";
  };
  for (std::string line; std::getline(stream, line);)
  {
    std::istringstream words(line);
    std::string keyword, type, name;
    words >> keyword;
    if (keyword == "end_header")
      break;
    if (keyword == "element")
    {
      if (std::string fault = element_fault(); !fault.empty())
        return fault;
      words >> name >> element_items;
      in_element = true;
      in_vertices = name == "vertex" || name == "vertices";
      element_properties = 0;
    }
    else if (keyword == "property")
    {
      if (!in_element)
        return "a property of its header comes before any element";
      ++element_properties;
      words >> type >> name;
      static const std::set<std::string> coordinates = {"x", "y", "z", "nx", "ny", "nz"};
      static const std::set<std::string> real_types = {"float", "float32", "double", "float64"};
      if (in_vertices && coordinates.count(name) && !real_types.count(type))
        return "vertex property " + name + " is of type " + type +
               "; coordinates and normals must be float or double";
    }
  }
  return element_fault();
}

} // namespace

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
  if (stream && format == "ply")
  {
    const std::string fault = ply_header_fault(stream);
    if (!fault.empty())
      throw Run_error("Error: cannot read file " + path + ": " + fault);
    stream.clear();
    stream.seekg(0);
  }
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
