/*
 * Reads a descriptor into one block and hands it out as lines or raw bytes, then turns words of
 * those lines into numbers. The unread bytes lie in block_ from begin_ to end_; next_line,
 * read_up_to and skip_bytes take from the front, so they can be mixed on one file, and call fill
 * when they need more. fill moves the unread part to the front, which invalidates earlier views,
 * and appends what one read gives. Failures of the system leave through fail as a Run_error.
 */
#include "io/input_file.h"

#include "core/settings.h"
#include "core/types.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Large enough that a read() call per block costs nothing beside the parse.
constexpr std::size_t block_size = 1 << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

} // namespace

Input_file::Input_file(const std::string& path) : path_(path)
{
  descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (descriptor_ >= 0 && fstat(descriptor_, &status) == 0 && S_ISDIR(status.st_mode))
  {
    // The constructor is about to throw, so the destructor will not run and the descriptor must be
    // closed here. errno is set afterwards, since close may change it.
    close(descriptor_);
    descriptor_ = -1;
    errno = EISDIR;
  }
  if (descriptor_ < 0)
  {
    std::string reason = std::strerror(errno);
    // Outside a clone the bare run finds no sample; say what it was for.
    if (errno == ENOENT && path == Settings().input)
      reason += "; surfrecon with no arguments reads that file; run surfrecon INPUT for another";
    fail(reason);
  }
  if (S_ISREG(status.st_mode))
    size_ = std::uint64_t(status.st_size);
  block_.resize(block_size);
}

// Takes over the descriptor. size_ stays unset whatever the descriptor is, so bytes_left knows
// nothing and is_regular is false.
Input_file::Input_file(int descriptor, const std::string& path) : path_(path), descriptor_(descriptor)
{
  block_.resize(block_size);
}

Input_file::~Input_file()
{
  if (descriptor_ >= 0)
    close(descriptor_);
}

void Input_file::fail(const std::string& reason) const
{
  throw Run_error("cannot read file " + path_ + ": " + reason);
}

std::optional<std::uint64_t> Input_file::bytes_left() const
{
  if (!size_)
    return std::nullopt;
  // A file that grew since it was opened can hand out more than its first size; the difference
  // would then wrap round to a huge number.
  return *size_ > consumed_ ? *size_ - consumed_ : 0;
}

bool Input_file::fill()
{
  if (at_end_)
    return false;
  if (begin_ > 0)
  {
    std::memmove(block_.data(), block_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;)
  {
    if (deadlines_)
      wait_for_bytes();
    // The room here is never zero, which would make read return 0 and pass for the end: callers
    // come with at most longest_line bytes unread, far less than the block.
    const ssize_t got = read(descriptor_, block_.data() + end_, block_.size() - end_);
    if (got > 0)
    {
      end_ += std::size_t(got);
      received_ += std::uint64_t(got);
      return true;
    }
    if (got == 0)
    {
      at_end_ = true;
      return false;
    }
    if (errno != EINTR)
      fail(std::strerror(errno));
  }
}

int Input_file::poll_until(int descriptor, std::chrono::steady_clock::time_point until)
{
  for (;;)
  {
    // Worked out again after an interruption, so signals do not stretch the wait. Rounded up,
    // since 0.4 ms cut to 0 would return before the time has passed; kept from going negative,
    // which poll takes as waiting forever.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd ready = {descriptor, POLLIN, 0};
    const int count = poll(&ready, 1, int(std::max<decltype(left)>(0, left)));
    if (count >= 0 || errno != EINTR)
      return count;
  }
}

void Input_file::wait_for_bytes()
{
  // Each wait counts from now, so a slow writer that keeps sending is not cut off, however long
  // the whole takes.
  const int count = poll_until(descriptor_, std::chrono::steady_clock::now() +
                                                (received_ == 0 ? deadlines_->first : deadlines_->each));
  // Bytes, the end or an error: the read says which.
  if (count == 0)
    fail(deadlines_->silence(received_));
  if (count < 0)
    fail(std::strerror(errno));
}

bool Input_file::next_line(std::string_view& line)
{
  std::size_t searched = 0; // of the unread part, the bytes known to hold no line end
  for (;;)
  {
    const std::size_t unread = end_ - begin_;
    const void* found = std::memchr(block_.data() + begin_ + searched, '\n', unread - searched);
    const std::size_t length =
        found ? std::size_t(static_cast<const char*>(found) - (block_.data() + begin_)) : unread;
    // Checked before fill, so an endless line stops after the block in hand. A line of exactly
    // 4096 bytes passes, a "\r" at its end counted.
    if (length > longest_line)
      fail("line " + std::to_string(line_number_ + 1) + " is longer than " +
           std::to_string(longest_line) + " bytes, longer than any line of points");
    if (!found && fill())
    {
      // Counted from begin_, so it holds after fill moves the bytes: with 100 searched, the next
      // search starts at the 101st.
      searched = unread;
      continue;
    }
    // A last line without "\n" is still handed out: "a\nb" gives a, b, then false.
    if (!found && length == 0)
      return false;
    // A last fill() may have moved the unread part to the front of the block.
    line = std::string_view(block_.data() + begin_, length);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Uses the length before the "\r" was cut: "x\r\n" gives a line of 1 byte but takes 3.
    const std::size_t taken = found ? length + 1 : length;
    begin_ += taken;
    consumed_ += taken;
    ++line_number_;
    return true;
  }
}

bool Input_file::read_bytes(void* to, std::size_t count) { return read_up_to(to, count) == count; }

std::size_t Input_file::read_up_to(void* to, std::size_t count)
{
  char* into = static_cast<char*>(to);
  const std::size_t wanted = count;
  while (count > 0)
  {
    if (begin_ == end_ && !fill())
      break;
    const std::size_t part = std::min(count, end_ - begin_);
    std::memcpy(into, block_.data() + begin_, part);
    into += part;
    count -= part;
    begin_ += part;
    consumed_ += part;
  }
  return wanted - count;
}

// Reads and drops the bytes, as a pipe cannot seek. Where it returns false the file has been used
// up.
bool Input_file::skip_bytes(std::uint64_t count)
{
  while (count > 0)
  {
    if (begin_ == end_ && !fill())
      return false;
    // Compared in 64 bits before narrowing, so a count past size_t is not cut short.
    const std::size_t part = std::size_t(std::min<std::uint64_t>(count, end_ - begin_));
    count -= part;
    begin_ += part;
    consumed_ += part;
  }
  return true;
}

// Returns an empty word once only blanks are left, which tells the caller the line is done. "  12
// 5" gives "12" and leaves " 5".
std::string_view next_word(std::string_view& rest)
{
  std::size_t start = 0;
  while (start < rest.size() && is_blank(rest[start]))
    ++start;
  std::size_t stop = start;
  while (stop < rest.size() && !is_blank(rest[stop]))
    ++stop;
  const std::string_view word = rest.substr(start, stop - start);
  rest.remove_prefix(stop);
  return word;
}

Reading read_real(std::string_view word, double& value)
{
  // from_chars takes no plus sign; a sign before another sign is no number.
  if (word.size() > 1 && word[0] == '+' && word[1] != '-' && word[1] != '+')
    word.remove_prefix(1);
  const char* const end = word.data() + word.size();
  const auto [stop, error] = std::from_chars(word.data(), end, value);
  // Rejects "1.5x", where parsing stops early. The empty word needs its own test, since there stop
  // equals end.
  if (stop != end || word.empty())
    return Reading::not_a_number;
  if (error == std::errc::result_out_of_range)
  {
    // Out of range both ways: past the largest double, or below the
    // smallest, which strtod rounds to a tiny or zero value we keep.
    value = std::strtod(std::string(word).c_str(), nullptr);
    // 1e309 becomes infinity, so not_finite; 1e-400 becomes 0, so finite.
    return std::isfinite(value) ? Reading::finite : Reading::not_finite;
  }
  // from_chars reads "nan" and "inf" without an error, so the value itself must be tested.
  return std::isfinite(value) ? Reading::finite : Reading::not_finite;
}

bool read_count(std::string_view word, std::uint64_t& count)
{
  const char* const end = word.data() + word.size();
  const auto [stop, error] = std::from_chars(word.data(), end, count);
  // Refuses a sign, "12.0" and 18446744073709551616, one past the largest. count may be changed
  // even then: "12x" leaves 12 in it.
  return !word.empty() && stop == end && error == std::errc();
}
