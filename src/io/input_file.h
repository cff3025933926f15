// The input file, read once from start to end in large blocks: lines of
// bounded length for the text formats, raw bytes for binary PLY. Nothing is
// ever sought back, so pipes and FIFOs read like files, and nothing but the
// current block is held, so a large file is never held twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Input_file
{
public:
  // No line of points, vertices or PLY header comes near this; a longer
  // line means the file is something else (a link to /dev/zero, say), and
  // reading on would only grow the line.
  static constexpr std::size_t longest_line = 4096;

  // Throws Run_error naming the file and the system's reason.
  explicit Input_file(const std::string& path);
  // An open descriptor, a pipe from a decoder say, named `path` in
  // messages; closed with the file.
  Input_file(int descriptor, const std::string& path);
  ~Input_file();
  Input_file(const Input_file&) = delete;
  Input_file& operator=(const Input_file&) = delete;

  // The next line without its end ("\n", or "\r\n"); false at the end of
  // the file. The view lasts until the next call.
  bool next_line(std::string_view& line);
  std::size_t line_number() const { return line_number_; }

  // False where the file ends first.
  bool read_bytes(void* to, std::size_t count);
  // The bytes read, fewer than `count` only where the file ends first.
  std::size_t read_up_to(void* to, std::size_t count);
  bool skip_bytes(std::uint64_t count);

  // What is left of a regular file; unknown for pipes and devices.
  std::optional<std::uint64_t> bytes_left() const;
  // Whether it is a regular file, which has a size; a pipe, FIFO or device
  // has none, and is read once.
  bool is_regular() const { return size_.has_value(); }

  // For a descriptor another process writes to: how long a read waits for
  // its first bytes, and for more after any. Past either, the read throws
  // fail(silence(bytes received so far)) instead of waiting on.
  struct Deadlines
  {
    std::chrono::milliseconds first, each;
    std::function<std::string(std::uint64_t received)> silence;
  };
  void set_deadlines(Deadlines deadlines) { deadlines_ = std::move(deadlines); }

  // Waits until `descriptor` is readable (bytes, its end or an error), or
  // `until` passes: poll's count, 1 or 0, or -1 on an error other than an
  // interrupted wait. For readers of descriptors another process writes to.
  static int poll_until(int descriptor, std::chrono::steady_clock::time_point until);

  // Throws Run_error: "cannot read file PATH: REASON".
  [[noreturn]] void fail(const std::string& reason) const;

private:
  bool fill(); // appends a block; false at the end of the file
  void wait_for_bytes(); // until the descriptor is readable, within the deadline

  std::string path_;
  int descriptor_ = -1;
  std::optional<std::uint64_t> size_;
  std::uint64_t consumed_ = 0; // bytes handed out, lines with their ends
  std::uint64_t received_ = 0; // bytes read from the descriptor
  std::optional<Deadlines> deadlines_;
  std::vector<char> block_;
  std::size_t begin_ = 0, end_ = 0; // the unread part of block_
  bool at_end_ = false;
  std::size_t line_number_ = 0;
};

// The words of a line, split at blanks, tabs and carriage returns.
std::string_view next_word(std::string_view& rest);

// A text value: a finite double, something else that reads as a number but
// not as a finite double (nan, inf, 1e309), or no number at all.
enum class Reading
{
  finite,
  not_finite,
  not_a_number
};
Reading read_real(std::string_view word, double& value);

// A whole word of decimal digits that fits 64 bits.
bool read_count(std::string_view word, std::uint64_t& count);

// How every reader names a value that reads as a number but not as a finite
// double, after "line N" or "vertex N".
inline const std::string holds_no_finite_number = " holds a value that is not a finite number";
