#include "io/read_laz.h"

#include "core/programs.h"
#include "io/input_file.h"
#include "io/laz_decoder.h"
#include "io/read_las.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// How long the decoder may keep the read waiting. Its first bytes come once
// Node.js has started, read the whole file (2 GiB at most: Node.js reads no
// more) and loaded laz-perf: seconds, or tens of them for a large file on a
// slow disk. After them it writes a block of about a megabyte of points at a
// time, each decoded in milliseconds, and it ends as soon as its last is
// read. A decoder that misses a deadline is ended, and the read refused.
constexpr double first_bytes_seconds = 60;
constexpr double each_block_seconds = 30;

// The deadlines, which tests shorten: SURFRECON_LAZ_DEADLINES=FIRST,EACH in
// seconds (each above 0). Anything else there leaves the constants above.
struct Deadlines
{
  double first = first_bytes_seconds;
  double each = each_block_seconds;
};

Deadlines deadlines()
{
  const char* text = std::getenv("SURFRECON_LAZ_DEADLINES");
  if (!text)
    return {};
  char* end = nullptr;
  const double first = std::strtod(text, &end);
  if (end == text || *end != ',')
    return {};
  const char* const rest = end + 1;
  const double each = std::strtod(rest, &end);
  if (end == rest || *end != '\0' || !(first > 0 && first <= 1e6) || !(each > 0 && each <= 1e6))
    return {};
  return {first, each};
}

bool exists(const std::string& path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

std::string folder_of(const std::string& path)
{
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A pipe, FIFO or device named .laz is read once, here, into a file in
// memory that the decoder reads as /dev/fd/3: it reads its input by name,
// and a FIFO whose writer is done would keep it waiting for another. Read
// no further than shows it is no LAS file (a link to /dev/zero, say), nor
// than the decoder takes.
constexpr std::uint64_t decoder_takes = (std::uint64_t(1) << 31) - 1; // Node.js's largest file
const std::string handed_name = "/dev/fd/3";

int read_into_memory(Input_file& file)
{
  const int copy = memfd_create("laz-input", MFD_CLOEXEC);
  if (copy < 0)
    file.fail("cannot hold it for the LAZ decoder: " + std::string(std::strerror(errno)) +
              "; save it to a file first");
  std::vector<char> block(std::size_t(1) << 20);
  std::uint64_t total = 0;
  for (;;)
  {
    const std::size_t got = file.read_up_to(block.data(), block.size());
    if (got == 0)
      break;
    total += got;
    if (total > decoder_takes)
    {
      close(copy);
      file.fail("it is no regular file, and gave more than the 2 GiB the LAZ decoder takes");
    }
    for (std::size_t at = 0; at < got;)
    {
      const ssize_t wrote = write(copy, block.data() + at, got - at);
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote <= 0)
      {
        const int error = errno;
        close(copy);
        file.fail("cannot hold it for the LAZ decoder: " + std::string(std::strerror(error)) +
                  "; save it to a file first");
      }
      at += std::size_t(wrote);
    }
    // Its first bytes say what it is; the decoder refuses what is no LAS.
    if (total == got && (got < 4 || std::memcmp(block.data(), "LASF", 4) != 0))
      break;
  }
  return copy;
}

} // namespace

std::string laz_decoder_path()
{
  const char* chosen = std::getenv("SURFRECON_LAZ_DECODER");
  return chosen && *chosen ? chosen : SURFRECON_LAZ_DECODER;
}

bool read_laz(const std::string& path, PointList& points)
{
  // A missing or unreadable file is named as the other readers name it,
  // before any decoder is looked for.
  Input_file named(path);
  const std::string script = laz_decoder_path();
  if (!exists(script) || !exists(folder_of(script) + "/node_modules/laz-perf"))
    named.fail(laz_install_advice());

  int input = -1;
  if (!named.is_regular())
    input = read_into_memory(named);
  const Deadlines limits = deadlines();
  Laz_decoder decoder(script, input >= 0 ? handed_name : path, input, named);
  if (input >= 0)
    close(input);

  std::optional<std::string> refusal;
  bool silent = false;
  bool coloured = false;
  try
  {
    Input_file stream(decoder.take_output(), path);
    stream.set_deadlines({in_milliseconds(limits.first), in_milliseconds(limits.each),
                          [&](std::uint64_t received) {
                            silent = true;
                            return decoder_stopped_answering +
                                   (received == 0 ? "it wrote nothing in " + seconds_text(limits.first)
                                                  : "it wrote nothing for " + seconds_text(limits.each) +
                                                        " after its first " + std::to_string(received) +
                                                        " bytes");
                          }});
    coloured = read_las(stream, points);
  }
  catch (const Run_error& error)
  {
    refusal = error.what();
  }
  if (silent)
  {
    decoder.stop();
    throw Run_error(*refusal);
  }
  // A damaged file stops the decoder partway, and its word says more than
  // the reader's count of what arrived; but a decoder that outlives a
  // refusal is only ended, and the refusal stands.
  const Laz_decoder::End end = decoder.finish(limits.each);
  if (end.failure && !(end.late && refusal))
    named.fail(*end.failure);
  if (refusal)
    throw Run_error(*refusal);
  return coloured;
}
