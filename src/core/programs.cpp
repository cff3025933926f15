/*
 * Searches the folders of the PATH in order and returns the first candidate that is an executable
 * regular file.
 */
#include "core/programs.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> find_on_path(const std::string& name)
{
  const char* const path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();)
  {
    std::size_t stop = folders.find(':', start);
    if (stop == std::string::npos)
      stop = folders.size();
    // An empty entry means the current folder; as the loop runs while start <= size, "/bin:" gives
    // "/bin" and then ".".
    const std::string folder = stop == start ? "." : folders.substr(start, stop - start);
    const std::string candidate = folder + "/" + name;
    struct stat status;
    // Folders carry execute permission too, so access alone would accept one.
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = stop + 1;
  }
  return std::nullopt;
}
