// The LAZ decoder as a bounded child process: Node.js running laz-perf on
// the file, its output a pipe of plain LAS, ended with all it started
// however the read ends, and however the program does.
#pragma once

#include "io/input_file.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

// The lines that say what became of the decoder begin alike.
inline const std::string decoder_stopped_answering = "the LAZ decoder stopped answering: ";

// How to get the decoder, as one line: the build's own target fetches
// laz-perf from the npm registry into the folder the program looks in.
std::string laz_install_advice();

// Seconds as the decoder's deadlines are kept, and as the lines write them ("0.5 s").
std::chrono::milliseconds in_milliseconds(double seconds);
std::string seconds_text(double seconds);

// The decoder, through a watcher (a fork of the program): its standard
// output a pipe to us, its standard error a file in memory (a pipe might
// fill while we read the points, and stall both).
class Laz_decoder
{
public:
  // Runs `script` on `argument`, the file it decodes as it is given to it;
  // `input`, where not -1, is its descriptor 3. Fails through `named`
  // where Node.js is missing or the decoder cannot be started.
  Laz_decoder(const std::string& script, const std::string& argument, int input, const Input_file& named);
  ~Laz_decoder();
  Laz_decoder(const Laz_decoder&) = delete;
  Laz_decoder& operator=(const Laz_decoder&) = delete;

  // The pipe of its output, handed over to the reader, which closes it.
  int take_output() { return std::exchange(output_, -1); }

  // Ends the decoder and all it started, where they still run, at once:
  // the watcher sees the lifeline close, kills the decoder's group and ends,
  // and is reaped.
  void stop();

  // How the decoder ended.
  struct End
  {
    bool late = false;                  // it had not ended within the deadline, and was ended
    std::optional<std::string> failure; // what went wrong, if anything did
  };

  // Waits for the decoder, which ends once it has written its points or its
  // reader has gone, for `seconds` at most; one that lingers past that is
  // ended.
  End finish(double seconds);

private:
  std::string first_error_line() const;

  pid_t watcher_ = -1;
  int output_ = -1;
  int lifeline_ = -1; // its closing ends the decoder
  int report_ = -1;
  int errors_ = -1;
};
