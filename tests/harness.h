// Runs the built surfrecon as a user does: in a fresh working directory that
// holds data/kitten.xyz, with the exit status, standard error and every file
// left behind open to inspection.
#pragma once

#include "surface_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace fs = std::filesystem;

inline const std::string output_name = "kitten_poisson-20-30-0.375.off";
// What a run says when there is no data/kitten.xyz to read by default.
// The refusal of points without normals, naming the option for each kind
// of scan.
inline std::string no_normals_line(const std::string& name)
{
  return "Error: no normals in " + name +
         "; estimate them with the option for its kind of scan: --viewpoint X,Y,Z (where it was "
         "scanned from: a depth frame's camera at 0,0,0, one station of a laser scanner), --inside "
         "(a walk-through of rooms and corridors), --up (airborne and terrain data) or "
         "--estimate-normals (an object scanned from all round)\n";
}

inline const std::string cannot_read =
    "Error: cannot read file data/kitten.xyz: No such file or directory; surfrecon with no "
    "arguments reads that file; run surfrecon INPUT for another\n";

// How a run ended: `status` is the exit status, or -1 when a signal or the
// time limit ended it.
struct Outcome
{
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string error;  // standard error
  std::string output; // standard output
  double seconds = 0;
};

// Debian's libfaketime, which pins the clock where a test asks.
inline const char* const faketime_library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

struct Options
{
  std::vector<std::string> arguments;        // after the program's name
  double time_limit = 60;                    // seconds of wall-clock time on an idle machine (see load_stretch)
  std::optional<std::string> fixed_time;     // pins the clock through faketime: the mesh must not follow it
  std::optional<rlim_t> address_space_limit; // bytes
  std::optional<rlim_t> file_size_limit;     // bytes: a full disk, as the writer meets it
  // Runs under a pseudo-terminal (util-linux's script): what the program
  // writes to it, standard error included, lands in the outcome's `output`.
  bool terminal = false;
  // Another program the run goes through, with its arguments, before the
  // program's own: strace, to see the calls a run makes.
  std::vector<std::string> through;
  // Called with the run's process id every few milliseconds while it runs:
  // to signal it, or to meddle with its files.
  std::function<void(pid_t)> while_running;
};

// How many times longer than on an idle machine a run may take now: the
// machine's load over its processors, at least 1. A run slowed by other
// work on a loaded machine (a CI host, the whole suite at once) is slow,
// not hung, and a fixed wall-clock limit failed it.
inline double load_stretch()
{
  double load = 0;
  if (getloadavg(&load, 1) != 1)
    return 1;
  const double processors = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1.0, load / processors);
}

// A shell word that stands for `text` as it is.
inline std::string quoted(const std::string& text)
{
  std::string word = "'";
  for (char c : text)
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Text as its lines, without their ends, and back: each line ended by "\n".
inline std::vector<std::string> split_lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

inline std::string join_lines(const std::vector<std::string>& lines)
{
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

inline std::string read_file(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A FIFO at `path`, and a thread that writes `content` into it once a
// reader opens it: the program reads a pipe as it reads a file. The writer
// gives up when no reader comes within 10 s, and survives one that goes
// before the end. Join the thread after the run.
inline std::thread fifo_fed_with(const fs::path& path, std::string content)
{
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  signal(SIGPIPE, SIG_IGN);
  return std::thread([path, content = std::move(content)] {
    int fd = -1;
    for (int tries = 0; tries < 2000 && fd < 0; ++tries)
      if ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fd < 0)
      return;
    fcntl(fd, F_SETFL, 0);
    for (std::size_t at = 0; at < content.size();)
    {
      const ssize_t wrote = write(fd, content.data() + at, content.size() - at);
      if (wrote <= 0)
        break;
      at += std::size_t(wrote);
    }
    close(fd);
  });
}

// A fresh working directory with an empty data/ folder, removed afterwards.
class Workdir
{
public:
  Workdir()
  {
    std::string pattern = (fs::temp_directory_path() / "surfrecon-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("cannot create a temporary directory");
    root_ = pattern;
    fs::create_directory(root_ / "data");
  }
  ~Workdir()
  {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;

  const fs::path& root() const { return root_; }
  fs::path input() const { return root_ / "data" / "kitten.xyz"; }
  fs::path output() const { return root_ / output_name; }

  void write_input(const std::string& text) const { write_file(input(), text); }

  // Every path under the directory, relative to it, but for data/ and the input.
  std::set<std::string> files() const
  {
    std::set<std::string> names;
    std::error_code error; // a broken link at the input is left unresolved
    for (fs::recursive_directory_iterator entry(root_, error), end; !error && entry != end;
         entry.increment(error))
    {
      const std::string name = entry->path().lexically_relative(root_).string();
      if (name != "data" && name != "data/kitten.xyz")
        names.insert(name);
    }
    EXPECT_FALSE(error) << error.message();
    return names;
  }

  Outcome run(const std::vector<std::string>& arguments, Options options = {}) const
  {
    options.arguments = arguments;
    return run(options);
  }

  Outcome run(const Options& options = {}) const
  {
    const fs::path error_path = root_.parent_path() / (root_.filename().string() + ".stderr");
    const fs::path output_path = root_.parent_path() / (root_.filename().string() + ".stdout");
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0)
    {
      const int error_fd = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int output_fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (error_fd < 0 || output_fd < 0 || chdir(root_.c_str()) != 0)
        _exit(127);
      const int input_fd = open("/dev/null", O_RDONLY);
      dup2(input_fd, STDIN_FILENO);
      dup2(error_fd, STDERR_FILENO);
      dup2(output_fd, STDOUT_FILENO);
      if (options.address_space_limit)
      {
        const rlimit limit{*options.address_space_limit, *options.address_space_limit};
        setrlimit(RLIMIT_AS, &limit);
      }
      if (options.file_size_limit)
      {
        // SIGXFSZ is left as it is: the program must ignore it itself, to
        // see EFBIG from its write.
        const rlimit limit{*options.file_size_limit, *options.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      std::vector<std::string> command;
      // The clock starts at the fixed time as the program starts (which
      // once seeded the mesher; now nothing may follow it): libfaketime preloaded, not through the
      // faketime wrapper, whose semaphore a killed run leaves behind and a
      // later run of the same process id then fails on ("sem_open: File
      // exists").
      if (options.fixed_time)
      {
        setenv("LD_PRELOAD", faketime_library, 1);
        setenv("FAKETIME", ("@" + *options.fixed_time).c_str(), 1);
      }
      command.insert(command.end(), options.through.begin(), options.through.end());
      command.push_back(SURFRECON);
      command.insert(command.end(), options.arguments.begin(), options.arguments.end());
      if (options.terminal)
      {
        std::string line;
        for (const auto& word : command)
          line += quoted(word) + " ";
        command = {"script", "-qfec", line, "/dev/null"};
      }
      std::vector<char*> argv;
      for (auto& word : command)
        argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    Outcome run;
    int wait_status = 0;
    for (;;)
    {
      const pid_t done = waitpid(child, &wait_status, WNOHANG);
      if (done == child)
        break;
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (options.while_running && !run.timed_out)
        options.while_running(child);
      if (elapsed > options.time_limit * load_stretch() && !run.timed_out)
      {
        run.timed_out = true;
        kill(child, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(wait_status))
      run.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
      run.signal = WTERMSIG(wait_status);
    run.error = read_file(error_path);
    run.output = read_file(output_path);
    fs::remove(error_path);
    fs::remove(output_path);
    return run;
  }

private:
  fs::path root_;
};

// Oriented samples of analytic shapes, as xyz text.
inline std::string sphere_points(std::size_t count, int digits = 9,
                                 surface_sampler::Vec3 centre = {0, 0, 0}, double radius = 1)
{
  return surface_sampler::to_xyz(
      surface_sampler::sample(surface_sampler::sphere(centre, radius), count, 7), digits);
}

inline std::string torus_points(std::size_t count)
{
  return surface_sampler::to_xyz(
      surface_sampler::sample(surface_sampler::torus({0, 0, 0}, 1, 0.4), count, 7));
}

// Readable one-line account of a run, for failure messages.
inline std::string describe(const Outcome& run)
{
  std::ostringstream text;
  text << "status " << run.status << ", signal " << run.signal
       << (run.timed_out ? ", timed out" : "") << ", " << run.seconds << " s, stderr: \""
       << run.error << "\"";
  return text.str();
}

// A file the readers refuse, run with `arguments`: status 1 within seconds
// and a bounded address space (a count the reader trusted would ask for far
// more), one line naming the file, and nothing left beside it.
inline void expect_refused_read(const Workdir& dir, const std::string& file,
                                const std::vector<std::string>& arguments, const std::string& error)
{
  Options bounded;
  bounded.time_limit = 10;
  bounded.address_space_limit = rlim_t(1) << 30;
  const Outcome run = dir.run(arguments, bounded);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.error, "Error: cannot read file " + file + ": " + error + "\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{file});
}

} // namespace harness
