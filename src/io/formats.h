// The file formats the program reads and writes, known by extension, in one
// table: the readers, the writer, the options and --help all ask here.
#pragma once

#include <optional>
#include <string>

enum class Format
{
  xyz, // text, one point a line: x y z nx ny nz (.xyz and .pwn)
  ply, // read ascii or binary; written binary
  off, // text
  obj, // text, written only
  stl, // binary, written only
  gltf, // glTF 2.0 JSON, its buffer inside it as a data URI, written only
  glb,  // binary glTF 2.0, written only
  las, // binary, read only
  laz, // LAS compressed by LASzip, read only, through the LAZ decoder
};

// The format a file's extension names, matched in any case ("scan.PLY"), if
// the program reads, or writes, that format; none for an unknown extension.
std::optional<Format> input_format(const std::string& path);
std::optional<Format> output_format(const std::string& path);

// The extensions read, or written, for messages and --help:
// ".xyz, .pwn, .ply, .off, .las or .laz" and ".ply, .off, .obj, .stl, .gltf or .glb".
std::string input_extensions();
std::string output_extensions();

// The format of a mesh file surfrecon view reads, by its extension, and
// those extensions: ".ply, .off, .obj or .stl".
std::optional<Format> viewed_format(const std::string& path);
std::string viewed_extensions();
// The extensions a format is read from: ".xyz or .pwn".
std::string format_extensions(Format format);
