// The processors this run may use: its affinity mask, which `taskset` and
// container limits set, at least one, and no more than the run's thread
// limit (--threads). Every parallel stage sizes its threads by it.
#pragma once

#include <cstddef>
#include <memory>

std::size_t usable_processors();

// The run's thread limit, --threads, for as long as it lives: made once at
// the start of a run, so that every stage obeys it, the library's (TBB's)
// as well as ours. 0 sets none. Where several runs of one process overlap
// (the module's, from Python threads), each stage takes the smallest of
// their limits, as TBB does.
class Thread_limit
{
public:
  explicit Thread_limit(std::size_t threads);
  ~Thread_limit();
  Thread_limit(const Thread_limit&) = delete;
  Thread_limit& operator=(const Thread_limit&) = delete;

private:
  struct Held;
  std::unique_ptr<Held> held_;
};
