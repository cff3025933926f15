// AFL++ harness: the binary readers alone, in persistent mode, on each input
// read as the format the first argument names:
//   ply, las  the file, through read_points, as the program reads it;
//   laz       what surfrecon's own code does with a LAZ file's points: the
//             decoder's output, plain LAS, read from a pipe as read_laz
//             reads it, with no size to check counts against and reads that
//             return part of a block. The decoder itself (Node.js, a process
//             an input) is far too slow to fuzz here;
//   laz-decoder  the file, through read_points and the decoder: a process an
//             input, for replaying the laz findings (a plain LAS file goes
//             through the decoder as it is), never for AFL++.
// A whole run takes a quarter of a second an input, nearly all of it past
// the reader: this takes a fraction of a millisecond. A reader must end
// every input with points or with its one line, never a crash or an endless
// read.
#include "fuzz_input.h"
#include "io/input_file.h"
#include "io/read.h"
#include "io/read_las.h"

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The decoder's side of the pipe: it writes all it has, and stops where the
// reader has closed its end, as laz_decode.js does on EPIPE.
void decoder_writes(int descriptor, const unsigned char* bytes, std::size_t size)
{
  for (std::size_t at = 0; at < size;)
  {
    const ssize_t wrote = write(descriptor, bytes + at, size - at);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      break;
    at += std::size_t(wrote);
  }
  close(descriptor);
}

void read_decoded(const unsigned char* bytes, std::size_t size)
{
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
  {
    std::perror("pipe2");
    std::exit(2);
  }
  std::thread decoder(decoder_writes, ends[1], bytes, size);
  PointList points;
  try
  {
    Input_file stream(ends[0], "case.laz");
    read_las(stream, points);
  }
  catch (const Run_error&)
  {
  }
  // read_points turns this into its line for every reader, read_laz's too.
  catch (const std::bad_alloc&)
  {
  }
  decoder.join();
}

} // namespace

int main(int argc, char** argv)
{
  const std::string format = argc >= 2 ? argv[1] : "";
  if (format != "ply" && format != "las" && format != "laz" && format != "laz-decoder")
  {
    std::fprintf(stderr, "usage: fuzz_readers ply|las|laz|laz-decoder [FILE...]\n");
    return 2;
  }
  if (format == "laz")
  {
    std::signal(SIGPIPE, SIG_IGN);
    return for_each_input(argc, argv, 2, read_decoded);
  }
  const std::string name = format == "laz-decoder" ? "case.laz" : "case." + format;
  Memory_file file({name});
  return for_each_input(argc, argv, 2, [&](const unsigned char* bytes, std::size_t size) {
    file.hold(bytes, size);
    try
    {
      read_points(name);
    }
    catch (const Run_error&)
    {
    }
  });
}
