// LAZ, LAS compressed by LASzip, read through a real decoder rather than one
// of our own: laz-perf (LASzip built to WebAssembly), run by Node.js as a
// child process whose output is plain LAS, read through a pipe by the LAS
// reader as any pipe is.
#pragma once

#include "core/types.h"

#include <string>

// Where the decoder is looked for: SURFRECON_LAZ_DECODER in the environment,
// or the build tree's laz/laz_decode.js, with laz-perf installed beside it.
std::string laz_decoder_path();

// As read_las, for the decoded points of the file at `path`. Throws
// Run_error with one line: how to install the decoder where it is absent,
// the decoder's first line of complaint (or its status) where it fails,
// that it stopped answering where it misses a deadline (60 s for its first
// bytes, 30 s for each block after them and for its end;
// SURFRECON_LAZ_DEADLINES=FIRST,EACH in seconds sets others, for tests), or
// the LAS reader's refusal of what it wrote.
//
// The decoder runs in a process group of its own under a watcher, a fork of
// this process, which kills the whole group when the read ends, or when
// this process does, however it ends (a signal, SIGKILL included): nothing
// it started is left running. A pipe, FIFO or device at `path` is read
// once, into memory, and the decoder reads that.
bool read_laz(const std::string& path, PointList& points);
