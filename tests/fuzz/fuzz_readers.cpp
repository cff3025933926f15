// AFL++ harness: the readers alone, on the file named, read as the format
// the first argument names (ply or las). A whole run takes a quarter of a
// second an input, nearly all of it past the reader: this takes a fraction
// of a millisecond, and in AFL++'s persistent mode reads many inputs in one
// process. A reader must end every input with points or with its one line,
// never a crash or an endless read.
#include "read.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#ifndef __AFL_LOOP
#define __AFL_LOOP(count) (once_more())
static bool once_more()
{
  static bool first = true;
  const bool now = first;
  first = false;
  return now;
}
#endif

int main(int argc, char** argv)
{
  if (argc != 3 || (std::string(argv[1]) != "ply" && std::string(argv[1]) != "las"))
  {
    std::fprintf(stderr, "usage: fuzz_readers ply|las FILE\n");
    return 2;
  }
  // The format follows the name: the input is copied under one.
  const std::string name = std::string("case.") + argv[1];
  while (__AFL_LOOP(1000))
  {
    {
      std::ifstream in(argv[2], std::ios::binary);
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
    }
    try
    {
      read_points(name);
    }
    catch (const Run_error&)
    {
    }
  }
  return 0;
}
