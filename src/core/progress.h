// What the run says about itself on standard error as it goes: nothing when
// quiet, else one line per stage with its time; at a terminal each line
// shows its stage while it runs, with its seconds as they pass and any live
// detail (the meshing line's vertex count).
#pragma once

#include "core/settings.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class Progress
{
public:
  explicit Progress(Feedback feedback);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A stage starts: `name` goes in the closing timings, `label` on its line.
  void begin(const std::string& name, const std::string& label);
  // A live detail of the running stage; shown only at a terminal.
  void update(const std::string& detail);
  bool shows_updates() const { return live_; }
  void end(const std::string& detail = "done");
  // Ends a line left open by a stage that failed, before the error line.
  void abandon();
  // With --verbose: the closing summary, then the seconds of every stage.
  void summarise(const std::string& summary) const;

  // Seconds per stage so far, as "read 0.05, check 0.02, ..., total 1.48".
  std::string timings() const;
  // The same figures: each stage's, then "total".
  std::vector<std::pair<std::string, double>> stage_seconds() const;

  // A remark that is no stage's (the solve stopping early), on its own line
  // of standard error. The command line always says it; the Python module
  // only when verbose, as it prints nothing else.
  void note(const std::string& line);
  void mute_notes() { notes_muted_ = true; }

  // Asked, at each stage's start and from the hot loops of the fit and the
  // mesher a few times a second, whether the run is to stop; it stops the
  // run by throwing. The Python module's looks for Ctrl-C; the command line
  // sets none, and a signal ends it as it always has.
  void set_interruption_check(std::function<void()> check) { interruption_check_ = std::move(check); }
  bool checks_interruption() const { return bool(interruption_check_); }
  void check_interruption() const
  {
    if (interruption_check_)
      interruption_check_();
  }

private:
  // Draws the stage's line, with its seconds once it has a detail or is
  // redrawn as they pass; called with mutex_ held.
  void show(bool final, bool ticking = false);
  // At a terminal: redraws the open line as its seconds pass.
  void tick();

  typedef std::chrono::steady_clock Clock;
  Feedback feedback_;
  bool live_;
  std::string label_;
  std::string detail_;
  Clock::time_point started_;
  Clock::time_point run_started_ = Clock::now();
  bool line_open_ = false;
  std::vector<std::pair<std::string, double>> seconds_;
  std::mutex mutex_; // the line and its state, shared with the ticker
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
  bool notes_muted_ = false;
  std::function<void()> interruption_check_;
};

// Often enough that the seconds are seen to pass, seldom enough that
// redrawing costs nothing and a slow terminal keeps up.
constexpr std::chrono::milliseconds redraw_interval(250);

// Ctrl-C stops a run from Python within this, and the looks cost nothing
// beside the work between them.
constexpr std::chrono::milliseconds interruption_interval(100);

// The calls of a hot loop (the library's insertions, the mesher's function
// values) between looks at the clock: looking on every call would cost more
// than the call.
constexpr std::size_t calls_per_look = 4096;

// Shows a stage's live detail at most a few times a second, and only at a
// terminal: `detail()` makes its text only when it is shown. Where the run
// can be interrupted, looks whether it is to stop as often as
// interruption_interval allows.
class Throttled_progress
{
public:
  explicit Throttled_progress(Progress& progress) : progress_(progress) {}

  template <class Detail>
  void update(Detail detail)
  {
    const bool interruptible = progress_.checks_interruption();
    if (!progress_.shows_updates() && !interruptible)
      return;
    const auto now = std::chrono::steady_clock::now();
    if (interruptible && now - checked_ >= interruption_interval)
    {
      checked_ = now;
      progress_.check_interruption();
    }
    if (!progress_.shows_updates() || now - shown_ < redraw_interval)
      return;
    shown_ = now;
    progress_.update(detail());
  }

  // Only looks whether the run is to stop, where a loop has no detail to show.
  void look()
  {
    if (!progress_.checks_interruption())
      return;
    const auto now = std::chrono::steady_clock::now();
    if (now - checked_ < interruption_interval)
      return;
    checked_ = now;
    progress_.check_interruption();
  }

  Progress& progress() { return progress_; }

private:
  Progress& progress_;
  std::chrono::steady_clock::time_point shown_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point checked_ = shown_;
};
