#include "io/formats.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

struct Known_format
{
  const char* extension; // without its dot, lower case
  Format format;
  bool read;    // as points
  bool written; // as a mesh
  bool viewed;  // as a mesh, by surfrecon view
};

const std::vector<Known_format>& known_formats()
{
  static const std::vector<Known_format> formats = {
      {"xyz", Format::xyz, true, false, false},   {"pwn", Format::xyz, true, false, false},
      {"ply", Format::ply, true, true, true},     {"off", Format::off, true, true, true},
      {"obj", Format::obj, false, true, true},    {"stl", Format::stl, false, true, true},
      {"gltf", Format::gltf, false, true, false}, {"glb", Format::glb, false, true, false},
      {"las", Format::las, true, false, false},   {"laz", Format::laz, true, false, false},
  };
  return formats;
}

// The extension after the last dot of the last component, lower case; none
// for a name that starts with its only dot (".off" is a hidden file's name).
std::string extension_of(const std::string& path)
{
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0)
    return "";
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return extension;
}

std::optional<Format> format_of(const std::string& path, bool Known_format::*direction)
{
  const std::string extension = extension_of(path);
  for (const Known_format& known : known_formats())
    if (known.*direction && extension == known.extension)
      return known.format;
  return std::nullopt;
}

// In the table's order: ".xyz, .pwn, .ply, .off, .las or .laz" are read.
std::string extensions(bool Known_format::*direction, std::optional<Format> only = std::nullopt)
{
  std::vector<std::string> names;
  for (const Known_format& known : known_formats())
    if (known.*direction && (!only || known.format == *only))
      names.push_back(std::string(".") + known.extension);
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

} // namespace

std::optional<Format> input_format(const std::string& path)
{
  return format_of(path, &Known_format::read);
}

std::optional<Format> output_format(const std::string& path)
{
  return format_of(path, &Known_format::written);
}

std::optional<Format> viewed_format(const std::string& path)
{
  return format_of(path, &Known_format::viewed);
}

std::string viewed_extensions() { return extensions(&Known_format::viewed); }

std::string input_extensions() { return extensions(&Known_format::read); }

std::string output_extensions() { return extensions(&Known_format::written); }

std::string format_extensions(Format format) { return extensions(&Known_format::read, format); }
