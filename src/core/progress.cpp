/*
 * Writes one line per stage to standard error and keeps each stage's seconds for the closing
 * timings. A stage runs from begin through its updates to end; at a terminal a ticker thread also
 * redraws the open line meanwhile. Both threads draw through show under mutex_, and line_open_
 * tells the ticker whether there is a line to redraw.
 */
#include "core/progress.h"

#include "core/messages.h"

#include <cstdio>
#include <iostream>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>


Progress::Progress(Feedback feedback)
    : feedback_(feedback), live_(feedback != Feedback::quiet && isatty(STDERR_FILENO))
{
  if (live_)
    ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress()
{
  if (!ticker_.joinable())
    return;
  {
    // Set under the lock, so that the ticker cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  ticker_.join();
}

void Progress::tick()
{
  // Signals go to the main thread, whose handlers and masks the run sets.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait releases the lock while it sleeps; a timeout returns false and redraws, stopping_
  // returns true and ends the thread.
  while (!wake_.wait_for(lock, redraw_interval, [this] { return stopping_; }))
    if (line_open_)
      show(false, true);
}

void Progress::begin(const std::string& name, const std::string& label)
{
  // Between stages no hot loop looks: the stages without one (the checks,
  // the normals' estimate) stop here at the latest.
  check_interruption();
  std::lock_guard<std::mutex> lock(mutex_);
  // The 0.0 stands until end replaces it, so a stage that fails midway stays listed at 0.
  seconds_.emplace_back(name, 0.0);
  label_ = label;
  detail_.clear();
  started_ = Clock::now();
  if (live_)
    show(false);
}

void Progress::update(const std::string& detail)
{
  std::lock_guard<std::mutex> lock(mutex_);
  detail_ = detail;
  if (live_)
    show(false);
}

void Progress::end(const std::string& detail)
{
  std::lock_guard<std::mutex> lock(mutex_);
  seconds_.back().second = std::chrono::duration<double>(Clock::now() - started_).count();
  detail_ = detail;
  if (feedback_ != Feedback::quiet)
    show(true);
}

void Progress::show(bool final, bool ticking)
{
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  // For the label "Fit": "Fit .." at begin, "Fit .. (0.25 s)" on a tick, "Fit .. done (took 1.50
  // s)" at the end.
  std::string line = label_ + " ..";
  if (!detail_.empty())
    line += " " + detail_;
  // A stage just begun shows no time: "0.00 s" would only flash by.
  if (final)
    line += " (took " + with_decimals(seconds, 2) + " s)";
  else if (!detail_.empty() || ticking)
    line += " (" + with_decimals(seconds, 2) + " s)";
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (line_open_)
    std::cerr << std::endl;
  // From here the ticker draws nothing until the next begin or update opens a line again.
  line_open_ = false;
}

void Progress::summarise(const std::string& summary) const
{
  if (feedback_ != Feedback::verbose)
    return;
  std::cerr << "summary: " << summary << "\nseconds: " << timings() << std::endl;
}

void Progress::note(const std::string& line)
{
  if (notes_muted_)
    return;
  // abandon locks mutex_ itself, and a std::mutex is not recursive, so it must not be held here.
  abandon();
  std::cerr << line << std::endl;
}

std::vector<std::pair<std::string, double>> Progress::stage_seconds() const
{
  std::vector<std::pair<std::string, double>> seconds = seconds_;
  // Counted from construction, so the time between stages is in the total though in no stage's
  // figure.
  seconds.emplace_back("total", std::chrono::duration<double>(Clock::now() - run_started_).count());
  return seconds;
}

std::string Progress::timings() const
{
  std::string text;
  for (const auto& [name, seconds] : stage_seconds())
    text += (text.empty() ? "" : ", ") + name + " " + with_decimals(seconds, 2);
  return text;
}
