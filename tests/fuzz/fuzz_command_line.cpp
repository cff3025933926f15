// AFL++ harness: surfrecon's own main, given one argument per line of the
// file named on the harness's command line, in a working directory that
// holds a small data/kitten.xyz.
#define main surfrecon_main
#include "../../src/run/main.cpp"
#undef main

#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
  if (argc != 2)
    return 2;
  std::ifstream case_file(argv[1], std::ios::binary);
  std::vector<std::string> words{"surfrecon"};
  for (std::string line; std::getline(case_file, line) && words.size() < 64;)
  {
    // The fuzzer runs as whoever starts it: an absolute path or a climb out
    // of the working directory could write a mesh over one of their files.
    if (line.rfind('/', 0) == 0 || line.find("..") != std::string::npos)
      return 0;
    words.push_back(line);
  }
  std::vector<char*> arguments;
  for (std::string& word : words)
    arguments.push_back(word.data());
  arguments.push_back(nullptr);
  return surfrecon_main(int(words.size()), arguments.data());
}
