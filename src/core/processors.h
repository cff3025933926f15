// The processors this run may use: its affinity mask, which `taskset` and
// container limits set, at least one, and no more than the run's thread
// limit (--threads). Every parallel stage sizes its threads by it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <execution>
#include <memory>

std::size_t usable_processors();

// Whether the library's own threads (TBB's) may be started. Not under a
// limit on the address space or the data segment: TBB, failing to start a
// thread there, throws inside its own threads and the process aborts, where
// our threads (in_parallel) leave their share to the caller.
bool library_threads_allowed();

// Sorts [first, last) on every core where the library's threads may start,
// else on this one. For elements no two of which compare equal, or equal
// only where they are alike, as the order is then the one sort's.
template <class Iterator>
void sort_on_every_core(Iterator first, Iterator last)
{
  if (library_threads_allowed())
    std::sort(std::execution::par, first, last);
  else
    std::sort(first, last);
}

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
