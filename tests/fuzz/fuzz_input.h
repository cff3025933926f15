// The inputs of a persistent harness. Under AFL++ each arrives in shared
// memory, many in one process; built by another compiler (the coverage
// build, a replay by hand) the harness reads each file named after its
// first argument, in turn, in one process.
//
// The readers open a path and pick the format by its extension, so each
// input is written to a file in memory (memfd), and case.EXT in the working
// directory links to it: nothing touches the disk, and the reader opens,
// stats and reads a regular file as it would a real one.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

class Memory_file
{
public:
  // Links each of `names` in the working directory to the file in memory.
  explicit Memory_file(const std::vector<std::string>& names)
  {
    // Not closed on exec: the LAZ decoder, a child, opens the link too.
    descriptor_ = memfd_create("fuzz-case", 0);
    if (descriptor_ < 0)
    {
      std::perror("memfd_create");
      std::exit(2);
    }
    const std::string target = "/proc/self/fd/" + std::to_string(descriptor_);
    for (const std::string& name : names)
    {
      std::remove(name.c_str());
      if (symlink(target.c_str(), name.c_str()) != 0)
      {
        std::perror(name.c_str());
        std::exit(2);
      }
    }
  }

  void hold(const unsigned char* bytes, std::size_t size)
  {
    if (ftruncate(descriptor_, 0) != 0 || (size > 0 && pwrite(descriptor_, bytes, size, 0) != ssize_t(size)))
    {
      std::perror("memfd");
      std::exit(2);
    }
  }

private:
  int descriptor_ = -1;
};

// Calls read_one(bytes, size) for each input; the harness's status.
template <typename Read> int for_each_input(int argc, char** argv, int first, Read read_one)
{
#ifdef __AFL_FUZZ_TESTCASE_LEN
  (void)argc, (void)argv, (void)first;
  __AFL_INIT();
  const unsigned char* bytes = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000))
    read_one(bytes, std::size_t(__AFL_FUZZ_TESTCASE_LEN));
#else
  for (int i = first; i < argc; ++i)
  {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    read_one(bytes.data(), bytes.size());
  }
#endif
  return 0;
}
