#include "read_laz.h"

#include "input_file.h"
#include "read_las.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace {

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

// How to get the decoder, as one line: the build's own target fetches
// laz-perf from the npm registry into the folder the program looks in.
std::string install_advice()
{
  return "the LAZ decoder is not installed; run cmake --build " SURFRECON_BUILD_DIR
         " --target laz_decoder (it needs Node.js and npm: apt-get install nodejs npm)";
}

// The decoder as a child process: its standard output a pipe to us, its
// standard error a file in memory (a pipe might fill while we read the
// points, and stall both), ended and reaped however the read ends.
class Decoder
{
public:
  Decoder(const std::string& script, const std::string& path, const Input_file& named)
  {
    int output[2];
    errors_ = memfd_create("laz-decoder-errors", MFD_CLOEXEC);
    if (errors_ < 0 || pipe2(output, O_CLOEXEC) != 0)
      named.fail(std::string("cannot start the LAZ decoder: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors_, STDERR_FILENO);
    std::vector<std::string> words = {"node", script, path};
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    const int failed = posix_spawnp(&child_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (failed)
    {
      close(output[0]);
      named.fail(failed == ENOENT ? install_advice()
                                  : std::string("cannot start the LAZ decoder: ") + std::strerror(failed));
    }
    output_ = output[0];
  }

  ~Decoder()
  {
    if (child_ > 0 && !reaped_)
    {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (output_ >= 0)
      close(output_);
    if (errors_ >= 0)
      close(errors_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The pipe of its output, handed over to the reader, which closes it.
  int take_output() { return std::exchange(output_, -1); }

  // Waits for the decoder, which ends once it has written its points or
  // its reader has gone; one that lingers past that is ended. Returns what
  // went wrong, if anything did.
  std::optional<std::string> finish()
  {
    if (output_ >= 0)
      close(std::exchange(output_, -1));
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(child_, &status, WNOHANG) == 0)
    {
      if (std::chrono::steady_clock::now() > deadline)
      {
        kill(child_, SIGKILL);
        waitpid(child_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return std::nullopt;
    const std::string said = first_error_line();
    if (!said.empty())
      return "the LAZ decoder failed: " + said;
    if (WIFSIGNALED(status))
      return "the LAZ decoder was ended by signal " + std::to_string(WTERMSIG(status));
    return "the LAZ decoder ended with status " + std::to_string(WEXITSTATUS(status));
  }

private:
  std::string first_error_line() const
  {
    char text[512];
    const ssize_t got = pread(errors_, text, sizeof text, 0);
    if (got <= 0)
      return "";
    std::string line(text, std::size_t(got));
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    return line;
  }

  pid_t child_ = -1;
  bool reaped_ = false;
  int output_ = -1;
  int errors_ = -1;
};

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
  const Input_file named(path);
  const std::string script = laz_decoder_path();
  if (!exists(script) || !exists(folder_of(script) + "/node_modules/laz-perf"))
    named.fail(install_advice());

  Decoder decoder(script, path, named);
  std::optional<std::string> refusal;
  bool coloured = false;
  try
  {
    Input_file stream(decoder.take_output(), path);
    coloured = read_las(stream, points);
  }
  catch (const Run_error& error)
  {
    refusal = error.what();
  }
  // A damaged file stops the decoder partway, and its word says more than
  // the reader's count of what arrived.
  if (const std::optional<std::string> failed = decoder.finish())
    named.fail(*failed);
  if (refusal)
    throw Run_error(*refusal);
  return coloured;
}
