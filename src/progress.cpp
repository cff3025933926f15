/*
 * Times the stages of a run and reports them on standard error, a line for each. A stage is opened
 * by begin, redrawn by update and closed by end, in that order and one at a time, since they share
 * one label and start time.
 */
#include "progress.h"

#include <cstdio>
#include <iostream>

#include <unistd.h>

namespace {

std::string seconds_text(double seconds)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

} // namespace

// Redrawing needs a terminal; in a pipe or log, only the finished line of each stage is written.
Progress::Progress(Feedback feedback)
    : feedback_(feedback), live_(feedback != Feedback::quiet && isatty(STDERR_FILENO))
{
}

void Progress::begin(const std::string& name, const std::string& label)
{
  seconds_.emplace_back(name, 0.0);
  label_ = label;
  started_ = Clock::now();
  if (live_)
    show("", false);
}

void Progress::update(const std::string& detail)
{
  if (live_)
    show(detail, false);
}

void Progress::end(const std::string& detail)
{
  // Fills the entry begin appended, even when quiet; without a begin there is no last entry to
  // fill.
  seconds_.back().second = std::chrono::duration<double>(Clock::now() - started_).count();
  if (feedback_ != Feedback::quiet)
    show(detail, true);
}

void Progress::show(const std::string& detail, bool final)
{
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  std::string line = label_ + " ..";
  if (!detail.empty())
    line += " " + detail;
  // A stage just begun shows no time: it would stand still at 0.00 until the
  // stage ends or its first update.
  if (final)
    line += " (took " + seconds_text(seconds) + " s)";
  else if (!detail.empty())
    line += " (" + seconds_text(seconds) + " s)";
  // At a terminal the stage's line is rewritten in place until it ends.
  if (live_)
    std::cerr << "\r\033[K";
  std::cerr << line;
  if (final)
    std::cerr << std::endl;
  else
    std::cerr << std::flush;
  line_open_ = !final;
}

void Progress::abandon()
{
  // Moves off a half-drawn line, so that what is printed next starts on its own.
  if (line_open_)
    std::cerr << std::endl;
  line_open_ = false;
}

void Progress::summarise(const std::string& summary) const
{
  if (feedback_ != Feedback::verbose)
    return;
  std::cerr << "summary: " << summary << "\nseconds: " << timings() << std::endl;
}

std::string Progress::timings() const
{
  std::string text;
  for (const auto& [name, seconds] : seconds_)
    text += name + " " + seconds_text(seconds) + ", ";
  // Measured from run_started_, not summed: stages of 1.00 and 2.00 with 0.50 between them give at
  // least 3.50.
  return text + "total " +
         seconds_text(std::chrono::duration<double>(Clock::now() - run_started_).count());
}
