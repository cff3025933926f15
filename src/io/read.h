// Reading the oriented points, in the format the file's extension names.
#pragma once

#include "core/types.h"
#include "io/columns.h"

#include <string>

// The points, and their colours where the file has them: PLY's red, green
// and blue, LAS's RGB, or text columns of whole numbers from 0 to 255, each
// channel scaled by its declared type (colour.h). A text file's columns are
// those `columns` names, else those of its header line, else told apart by
// their values. Throws Run_error for an unknown extension, a file that
// cannot be opened or parsed (naming the line or the system's reason), or
// no points.
Scan read_points(const std::string& path, const Columns& columns = {});
