// PLY, ascii or binary, read by hand: the library's reader sizes its buffers
// from the header's counts (a 116-byte file asks it for gigabytes), seeks
// back (no pipes), names no line and stops on assertions on values it does
// not expect. This one allocates for no count the rest of the file could not
// hold, refuses non-finite values where they stand, and reads front to back.
#pragma once

#include "core/types.h"
#include "io/input_file.h"

// Appends the points of every vertex element, with their colours where
// the vertices have red, green and blue; whether they have. Throws
// Run_error with the line or vertex at fault.
bool read_ply(Input_file& file, PointList& points);
