// AFL++ harness: the text readers alone, in persistent mode, on each input
// read as OFF when it begins so and as xyz otherwise (the format follows the
// name, so the input is linked under one). A whole run takes a quarter of a
// second an input, nearly all of it past the reader; fuzz_command_line
// drives the rest of the program. A reader must end every input with points
// or with its one line, never a crash or an endless read.
#include "fuzz_input.h"
#include "io/read.h"

#include <new>
#include <string_view>

int main(int argc, char** argv)
{
  Memory_file file({"case.off", "case.xyz"});
  return for_each_input(argc, argv, 1, [&](const unsigned char* bytes, std::size_t size) {
    const std::string_view opening(reinterpret_cast<const char*>(bytes), std::min<std::size_t>(size, 4));
    const char* name = opening.rfind("OFF", 0) == 0 || opening.rfind("NOFF", 0) == 0 ? "case.off" : "case.xyz";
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
