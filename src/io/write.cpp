#include "io/write.h"

#include "core/messages.h"
#include "io/formats.h"
#include "io/mesh_formats.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An output buffer over a file descriptor. The standard file streams can be
// put on none, and forget why a write failed; this one keeps the first
// error's errno for the message.
class Descriptor_buffer : public std::streambuf
{
public:
  explicit Descriptor_buffer(int descriptor) : descriptor_(descriptor), buffer_(1 << 16)
  {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  int error() const { return error_; }

protected:
  int_type overflow(int_type c) override
  {
    if (!drain())
      return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

private:
  bool drain()
  {
    const char* data = pbase();
    std::size_t left = std::size_t(pptr() - pbase());
    while (left > 0 && error_ == 0)
    {
      const ssize_t written = ::write(descriptor_, data, left);
      if (written > 0)
      {
        data += written;
        left -= std::size_t(written);
      }
      else if (written == 0)
        error_ = ENOSPC;
      else if (errno != EINTR)
        error_ = errno;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
  }

  int descriptor_;
  std::vector<char> buffer_;
  int error_ = 0;
};


// The temporary file a signal handler removes before the run ends: a fixed
// buffer, since a handler may not allocate or take locks.
char pending_temporary[PATH_MAX];
volatile std::sig_atomic_t pending = 0;

// Every signal whose default ends the run: from a terminal, a shell or a
// scheduler (SIGXCPU at a CPU limit, SIGALRM and SIGVTALRM from timers), a
// pipe closed under it (SIGPIPE: `surfrecon scan.xyz -v 2>&1 | head -1`),
// and those others send (SIGUSR1, SIGUSR2, SIGPROF, SIGQUIT).
const int stopping_signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGUSR1, SIGUSR2};
struct sigaction previous_actions[sizeof stopping_signals / sizeof *stopping_signals];

extern "C" void remove_temporary_and_stop(int signal_number)
{
  if (pending)
    unlink(pending_temporary);
  // The handler was reset to the default as it was called: raised again,
  // the signal ends the run as it would have, once the handler returns.
  raise(signal_number);
}

void remove_on_signal(const std::string& temporary)
{
  std::memcpy(pending_temporary, temporary.c_str(), temporary.size() + 1);
  pending = 1;
  struct sigaction action = {};
  action.sa_handler = remove_temporary_and_stop;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(stopping_signals); ++i)
  {
    sigaction(stopping_signals[i], nullptr, &previous_actions[i]);
    // A signal the run was started to ignore (SIGHUP under nohup) stays ignored.
    if (previous_actions[i].sa_handler != SIG_IGN)
      sigaction(stopping_signals[i], &action, nullptr);
  }
}

// Holds the stopping signals off in this thread while it lives: one that
// comes meanwhile waits, and is handled once the file it must remove is known.
class Stopping_signals_held
{
public:
  Stopping_signals_held()
  {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : stopping_signals)
      sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~Stopping_signals_held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  Stopping_signals_held(const Stopping_signals_held&) = delete;
  Stopping_signals_held& operator=(const Stopping_signals_held&) = delete;

private:
  sigset_t previous_;
};

void keep_on_signal()
{
  pending = 0;
  for (std::size_t i = 0; i < std::size(stopping_signals); ++i)
    sigaction(stopping_signals[i], &previous_actions[i], nullptr);
}

std::string folder_of(const std::string& path)
{
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const struct stat& a, const struct stat& b)
{
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

Mesh_file::Mesh_file(const std::string& path, const std::string& input, Signals signals)
    : path_(path), folder_(folder_of(path)), handles_signals_(signals == remove_and_stop)
{
  const std::string cannot_write = "cannot write file " + path + ": ";
  const auto refuse = [&](const std::string& reason) { throw Run_error(cannot_write + reason); };
  // A link at the output is replaced, as any file there is; a directory or
  // a device would take the rename, or refuse it, only after all the work.
  struct stat existing;
  if (lstat(path.c_str(), &existing) == 0)
  {
    if (S_ISDIR(existing.st_mode))
      refuse(std::strerror(EISDIR));
    if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
      refuse("it is not a regular file");
    struct stat output, points;
    if (!input.empty() && stat(path.c_str(), &output) == 0 && stat(input.c_str(), &points) == 0 &&
        same_file(output, points))
      refuse("it is the input; name another with -o");
  }
  else if (errno != ENOENT)
    refuse(std::strerror(errno));

  std::string pattern = folder_ + "/" + temporary_prefix + "XXXXXX";
  if (pattern.size() >= sizeof pending_temporary)
    refuse(std::strerror(ENAMETOOLONG));
  int made_error = 0;
  if (handles_signals_)
  {
    const Stopping_signals_held held;
    descriptor_ = mkostemp(pattern.data(), O_CLOEXEC);
    made_error = errno;
    if (descriptor_ >= 0)
    {
      temporary_ = pattern;
      remove_on_signal(temporary_);
    }
  }
  else
  {
    descriptor_ = mkostemp(pattern.data(), O_CLOEXEC);
    made_error = errno;
    if (descriptor_ >= 0)
      temporary_ = pattern;
  }
  if (descriptor_ < 0)
    refuse(std::strerror(made_error));
  // mkostemp makes the file private; a mesh is as readable as any new file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor_, 0666 & ~mask);
  // Past a file size limit (a quota, `ulimit -f`) a write then fails with
  // EFBIG, which is reported, instead of the signal ending the run unsaid.
  // (Python ignores SIGXFSZ from its start.)
  if (handles_signals_)
    std::signal(SIGXFSZ, SIG_IGN);
}

Mesh_file::~Mesh_file()
{
  if (descriptor_ >= 0)
    close(descriptor_);
  if (!temporary_.empty())
    unlink(temporary_.c_str());
  if (handles_signals_)
    keep_on_signal();
}

void Mesh_file::write(const Polyhedron& mesh, const std::vector<Colour>& colours)
{
  const std::optional<Format> format = output_format(path_);
  if (!format)
    throw Run_error("cannot write file " + path_ + ": unknown format; use " + output_extensions());
  put_in_place([&](std::ostream& out) { return write_formatted(out, mesh, colours, *format); });
}

void Mesh_file::write_bytes(const std::string& bytes)
{
  put_in_place([&](std::ostream& out) { return bool(out.write(bytes.data(), std::streamsize(bytes.size()))); });
}

void Mesh_file::check_writable(const std::string& path, const std::string& input)
{
  const Mesh_file probe(path, input);
}

void Mesh_file::put_in_place(const std::function<bool(std::ostream&)>& contents)
{
  const std::string cannot_write = "cannot write file " + path_ + ": ";
  const auto fail = [&](const std::string& reason) { throw Run_error(cannot_write + reason); };
  struct stat made;
  fstat(descriptor_, &made);
  Descriptor_buffer buffer(descriptor_);
  std::ostream out(&buffer);
  const bool formatted = contents(out);
  out.flush();
  if (buffer.error() != 0)
    fail(std::strerror(buffer.error()));
  if (!formatted || !out)
    fail("the library's writer failed");
  // On the disk before the rename: a power cut then leaves the earlier file
  // or this one, whole.
  if (fsync(descriptor_) != 0)
    fail(std::strerror(errno));

  // What is renamed is a name, and another program that can write to the
  // folder could have put anything under it. What is there now must be the
  // file written; if it is not, it is not ours to move or remove. The file
  // stays open until it is in place, so that its closing is no signal to
  // swap the name at the last moment; and what the rename put in place is
  // looked at again, as a swap can come between the look and the rename.
  const std::string replaced_line =
      "its temporary file " + temporary_ +
      " was replaced by another program while the run went on; run again";
  struct stat named;
  if (lstat(temporary_.c_str(), &named) != 0 || !same_file(named, made))
  {
    temporary_.clear();
    if (handles_signals_)
      keep_on_signal();
    fail(replaced_line);
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
    fail(std::strerror(errno));
  temporary_.clear();
  if (handles_signals_)
    keep_on_signal();
  struct stat placed;
  if (lstat(path_.c_str(), &placed) != 0 || !same_file(placed, made))
  {
    // Another program's file, put in place by the rename: a run that did
    // not write the output must not leave one.
    unlink(path_.c_str());
    fail(replaced_line);
  }
  const int closed = close(descriptor_);
  descriptor_ = -1;
  if (closed != 0)
    fail(std::strerror(errno));

  // The rename itself is on the disk once its folder is. The mesh is in
  // place either way, and some file systems cannot sync a folder: a failure
  // here is not the run's.
  const int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0)
  {
    fsync(folder);
    close(folder);
  }
}
