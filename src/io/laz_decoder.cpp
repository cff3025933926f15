#include "io/laz_decoder.h"

#include "core/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __has_include
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif
#endif

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

extern char** environ;

std::string laz_install_advice()
{
  return "the LAZ decoder is not installed; run cmake --build " SURFRECON_BUILD_DIR
         " --target laz_decoder (it needs Node.js and npm: apt-get install nodejs npm)";
}

std::chrono::milliseconds in_milliseconds(double seconds)
{
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

std::string seconds_text(double seconds)
{
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

namespace {

// What the decoder's watcher, and the decoder itself where it cannot start,
// write to the program: one record each, atomically (far below PIPE_BUF).
struct Report
{
  int what;
  int value; // the errno, or the decoder's wait status
};
constexpr int not_started = 1, ended = 2;

// All a child needs, made before the fork: after it, in a process that may
// have threads, only async-signal-safe calls are made.
struct Child_setup
{
  const char* node;
  char* const* argv;
  char* const* envp;
  int devnull, output, errors, input; // the decoder's 0, 1, 2 and 3 (input -1: none)
  int output_read, lifeline_read, lifeline_write, report_read, report_write;
};

void tell(int descriptor, int what, int value)
{
  const Report report = {what, value};
  while (write(descriptor, &report, sizeof report) < 0 && errno == EINTR)
  {
  }
}

void mark_the_rest_close_on_exec(unsigned first)
{
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC);
#else
  (void)first;
#endif
}

void close_the_rest(unsigned first)
{
#if defined(SYS_close_range)
  syscall(SYS_close_range, first, ~0U, 0);
#else
  (void)first;
#endif
}

// Every signal back to its default, none held. The watcher then ignores
// those that reach the program's whole process group (from its terminal, or
// `kill -- -GROUP`): it goes when the program goes, whatever ends the
// program, and ends the decoder first. Ignored signals would stay ignored
// across exec, and handlers of the program's (the one that removes its
// temporary mesh file) must not run in a child.
void reset_signals(bool watcher)
{
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
  {
    action.sa_handler = SIG_DFL;
    if (watcher && (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP ||
                    signal_number == SIGQUIT || signal_number == SIGPIPE))
      action.sa_handler = SIG_IGN;
    sigaction(signal_number, &action, nullptr); // fails harmlessly for SIGKILL, SIGSTOP and libc's own
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The decoder, in a process group of its own, killed by the kernel when its
// watcher goes; its descriptors 0 to 3 and nothing else of the program's.
[[noreturn]] void start_decoder(const Child_setup& setup, pid_t watcher)
{
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != watcher)
    _exit(127); // the watcher went before the line above
  reset_signals(false);
  // Out of the way of 0 to 3 first, then into place.
  int from[4] = {setup.devnull, setup.output, setup.errors, setup.input};
  for (int& descriptor : from)
    if (descriptor >= 0 && (descriptor = fcntl(descriptor, F_DUPFD_CLOEXEC, 10)) < 0)
    {
      tell(setup.report_write, not_started, errno);
      _exit(127);
    }
  for (int target = 0; target < 4; ++target)
    if (from[target] >= 0 && dup2(from[target], target) < 0)
    {
      tell(setup.report_write, not_started, errno);
      _exit(127);
    }
  mark_the_rest_close_on_exec(from[3] >= 0 ? 4 : 3);
  execve(setup.node, setup.argv, setup.envp);
  tell(setup.report_write, not_started, errno);
  _exit(127);
}

// The watcher: a fork of the program that starts the decoder and outlives
// neither. It ends the decoder's whole group, whatever the decoder started
// with it, once the program goes (the lifeline's end: exit, any signal,
// SIGKILL too) or asks it to (by closing the lifeline), and once the
// decoder ends of itself, when it reports the decoder's status.
[[noreturn]] void watch(const Child_setup& setup)
{
  reset_signals(true);
  close(setup.lifeline_write);
  close(setup.output_read);
  close(setup.report_read);
  const pid_t watcher = getpid();
  const pid_t decoder = fork();
  if (decoder < 0)
  {
    tell(setup.report_write, not_started, errno);
    _exit(1);
  }
  if (decoder == 0)
    start_decoder(setup, watcher);
  setpgid(decoder, decoder); // as the decoder does itself, whichever runs first

  // Nothing of the program's kept open here but the lifeline and the report:
  // not its standard streams (a pipe its caller reads to its end), nor the
  // decoder's output (which would never end for the program).
  for (const int descriptor : {setup.output, setup.errors, setup.input})
    if (descriptor >= 0)
      close(descriptor);
  const int lifeline = fcntl(setup.lifeline_read, F_DUPFD_CLOEXEC, 10);
  const int report = fcntl(setup.report_write, F_DUPFD_CLOEXEC, 10);
  const bool moved = lifeline >= 0 && report >= 0 && dup2(setup.devnull, 0) == 0 &&
                     dup2(setup.devnull, 1) == 1 && dup2(setup.devnull, 2) == 2 && dup2(lifeline, 3) == 3 &&
                     dup2(report, 4) == 4;
  if (moved)
    close_the_rest(5);
  const int lifeline_now = moved ? 3 : lifeline >= 0 ? lifeline : setup.lifeline_read;
  const int report_now = moved ? 4 : report >= 0 ? report : setup.report_write;

  // The decoder's end as an event where the kernel has pidfd_open; a look
  // every 20 ms where it has not.
#ifdef SYS_pidfd_open
  const int decoder_end = int(syscall(SYS_pidfd_open, decoder, 0));
#else
  const int decoder_end = -1;
#endif
  for (;;)
  {
    pollfd ready[2] = {{lifeline_now, POLLIN, 0}, {decoder_end, POLLIN, 0}};
    if (poll(ready, 2, decoder_end >= 0 ? -1 : 20) > 0 && ready[0].revents != 0)
    {
      kill(-decoder, SIGKILL);
      _exit(0);
    }
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, id_t(decoder), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == decoder)
    {
      // Its group is killed while its zombie holds the group's number.
      kill(-decoder, SIGKILL);
      int status = 0;
      while (waitpid(decoder, &status, 0) < 0 && errno == EINTR)
      {
      }
      tell(report_now, ended, status);
      _exit(0);
    }
  }
}

} // namespace

Laz_decoder::Laz_decoder(const std::string& script, const std::string& argument, int input,
                         const Input_file& named)
{
  const std::optional<std::string> node = find_on_path("node");
  if (!node)
    named.fail(laz_install_advice());
  errors_ = memfd_create("laz-decoder-errors", MFD_CLOEXEC);
  int output[2], lifeline[2], report[2];
  const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const bool made = errors_ >= 0 && devnull >= 0 && pipe2(output, O_CLOEXEC) == 0;
  const bool lifeline_made = made && pipe2(lifeline, O_CLOEXEC) == 0;
  const bool report_made = lifeline_made && pipe2(report, O_CLOEXEC) == 0;
  if (!report_made)
  {
    const std::string reason = std::strerror(errno);
    for (const int descriptor : {std::exchange(errors_, -1), devnull, made ? output[0] : -1,
                                 made ? output[1] : -1, lifeline_made ? lifeline[0] : -1,
                                 lifeline_made ? lifeline[1] : -1})
      if (descriptor >= 0)
        close(descriptor);
    named.fail("cannot start the LAZ decoder: " + reason);
  }
  std::vector<std::string> words = {"node", script, argument};
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  const Child_setup setup = {node->c_str(), argv.data(), environ, devnull, output[1], errors_, input,
                             output[0], lifeline[0], lifeline[1], report[0], report[1]};
  watcher_ = fork();
  if (watcher_ == 0)
    watch(setup);
  const int forked = errno;
  for (const int descriptor : {devnull, output[1], lifeline[0], report[1]})
    close(descriptor);
  if (watcher_ < 0)
  {
    for (const int descriptor : {output[0], lifeline[1], report[0], errors_})
      close(descriptor);
    named.fail("cannot start the LAZ decoder: " + std::string(std::strerror(forked)));
  }
  output_ = output[0];
  lifeline_ = lifeline[1];
  report_ = report[0];
}

Laz_decoder::~Laz_decoder()
{
  stop();
  for (const int descriptor : {output_, report_, errors_})
    if (descriptor >= 0)
      close(descriptor);
}

void Laz_decoder::stop()
{
  if (lifeline_ >= 0)
    close(std::exchange(lifeline_, -1));
  if (watcher_ > 0)
  {
    while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    watcher_ = -1;
  }
}

Laz_decoder::End Laz_decoder::finish(double seconds)
{
  if (output_ >= 0)
    close(std::exchange(output_, -1));
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + in_milliseconds(seconds);
  std::optional<int> start_error, status;
  End end;
  // Until the watcher's end closes the report.
  for (;;)
  {
    const int count = Input_file::poll_until(report_, until);
    if (count == 0)
    {
      end.late = true;
      break;
    }
    Report report;
    const ssize_t got = count < 0 ? -1 : read(report_, &report, sizeof report);
    if (got < 0 && errno == EINTR)
      continue;
    if (got != ssize_t(sizeof report))
      break;
    if (report.what == not_started)
      start_error = report.value;
    else
      status = report.value;
  }
  stop();
  if (end.late)
    end.failure =
        decoder_stopped_answering + "it had not ended " + seconds_text(seconds) + " after writing its points";
  else if (start_error)
    end.failure = "cannot start the LAZ decoder: " + std::string(std::strerror(*start_error));
  else if (!status)
    end.failure = "the LAZ decoder's watcher was ended before the decoder";
  else if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
  {
    const std::string said = first_error_line();
    if (!said.empty())
      end.failure = "the LAZ decoder failed: " + said;
    else if (WIFSIGNALED(*status))
      end.failure = "the LAZ decoder was ended by signal " + std::to_string(WTERMSIG(*status));
    else
      end.failure = "the LAZ decoder ended with status " + std::to_string(WEXITSTATUS(*status));
  }
  return end;
}

std::string Laz_decoder::first_error_line() const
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
