// LAZ, LAS compressed by LASzip, read through a real decoder rather than one
// of our own: laz-perf (LASzip built to WebAssembly), run by Node.js as a
// child process whose output is plain LAS, read through a pipe by the LAS
// reader as any pipe is.
#pragma once

#include "types.h"

#include <string>

// Where the decoder is looked for: SURFRECON_LAZ_DECODER in the environment,
// or the build tree's laz/laz_decode.js, with laz-perf installed beside it.
std::string laz_decoder_path();

// As read_las, for the decoded points of the file at `path`. Throws
// Run_error with one line: how to install the decoder where it is absent,
// the decoder's first line of complaint (or its status) where it fails, or
// the LAS reader's refusal of what it wrote.
bool read_laz(const std::string& path, PointList& points);
