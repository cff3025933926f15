// Reading the oriented points, in the format the file's extension names.
#pragma once

#include "types.h"

#include <string>

// Lower-case extension without its dot: "scan.PLY" -> "ply".
std::string extension_of(const std::string& path);

// Throws Run_error for an unknown extension, a file that cannot be opened or
// parsed (after the library's own line, where it gives one), or no points.
PointList read_points(const std::string& path);
