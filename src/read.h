// Reading the oriented points, in the format the file's extension names.
#pragma once

#include "types.h"

#include <string>

// The points, and their colours where the file has them: PLY's red, green
// and blue, or text columns of whole numbers from 0 to 255. Throws
// Run_error for an unknown extension, a file that cannot be opened or
// parsed (naming the line or the system's reason), or no points.
Scan read_points(const std::string& path);
