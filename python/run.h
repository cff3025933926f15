// How the Python module runs the program's stages: without the GIL, so
// that other Python threads go on, stopped by Ctrl-C within a fraction of
// a second, and every failure raised as surfrecon.Error with the line the
// command line prints for it.
#pragma once

#include "core/failure.h"
#include "core/messages.h"
#include "core/progress.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

// Thrown by the run's interruption check once a signal handler has raised
// a Python exception (KeyboardInterrupt for Ctrl-C), which is left set for
// the binding to raise once it holds the GIL again.
struct Interrupted
{
};

// The name the lines give points that came as arrays, where the command
// line's name the file.
inline const std::string points_given = "the points given";

// The command line's options in a line, as the keywords that mean the same.
std::string with_keywords(const std::string& line);

// Runs `work` on a Progress without the GIL. A failure becomes the
// Run_error surfrecon.Error carries, with the command line's message for it
// (its options as keywords where `keywords`); a signal's exception is
// raised as Python raised it.
template <class Work>
auto run_released(bool verbose, const std::string& input, bool keywords, Work&& work)
{
  Progress progress(verbose ? Feedback::verbose : Feedback::quiet);
  if (!verbose)
    progress.mute_notes();
  progress.set_interruption_check([] {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0)
      throw Interrupted();
  });
  std::string message;
  try
  {
    py::gil_scoped_release released;
    return work(progress);
  }
  catch (const Interrupted&)
  {
    throw py::error_already_set();
  }
  catch (...)
  {
    progress.abandon();
    message = failure_message(std::current_exception(), input);
  }
  if (message.empty())
    message = printable("reconstruction of " + input + " failed");
  throw Run_error(keywords ? with_keywords(message) : message);
}
