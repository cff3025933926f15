// Reading the oriented points, in the format the file's extension names.
#pragma once

#include "types.h"

#include <string>

// Throws Run_error for an unknown extension, a file that cannot be opened or
// parsed (naming the line or the system's reason), or no points.
PointList read_points(const std::string& path);
