// LAS 1.0 to 1.4, point formats 0 to 10, read by hand as PLY is: every
// count, offset and length of the header is held against the bytes the file
// has left before anything is allocated for it, the file is read front to
// back (pipes, and the LAZ decoder's output, read like files), and the
// points are read in large blocks of records.
#pragma once

#include "core/types.h"
#include "io/input_file.h"

// Appends the points, scaled and offset into doubles, without normals; their
// colours where the point format has them; whether it has. Compressed
// points (LAZ) are refused: they come through the decoder, which hands
// them on as plain LAS. Throws Run_error naming the fault.
bool read_las(Input_file& file, PointList& points);
