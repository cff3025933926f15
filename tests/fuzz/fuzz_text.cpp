// AFL++ harness: surfrecon's own main on the text file named on the
// harness's command line, read as OFF when it begins so and as xyz
// otherwise (the format follows the name, so the case is linked under one).
#define main surfrecon_main
#include "../../src/main.cpp"
#undef main

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
  if (argc != 2)
    return 2;
  char start[5] = {};
  std::ifstream(argv[1], std::ios::binary).read(start, 4);
  const std::string opening(start);
  const char* name = opening.rfind("OFF", 0) == 0 || opening.rfind("NOFF", 0) == 0 ? "case.off" : "case.xyz";
  std::remove(name);
  if (symlink(argv[1], name) != 0)
    return 2;
  char* arguments[] = {const_cast<char*>("surfrecon"), const_cast<char*>(name), const_cast<char*>("-o"),
                       const_cast<char*>("mesh.off"), nullptr};
  return surfrecon_main(4, arguments);
}
