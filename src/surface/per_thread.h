// What an object the mesher asks from every thread at once remembers
// between calls (the cell its last walk ended in, the places it searched
// last): kept per thread, so that the threads share nothing that changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

// A number for each object that keeps state per thread; copies of it share
// the number, and so their state, which is only ever a cache.
inline std::size_t new_owner()
{
  static std::atomic<std::size_t> last{0};
  return ++last;
}

// This thread's `State` for the object numbered `owner`, started afresh when
// the thread last asked for another object's.
template <class State>
State& state_on_this_thread(std::size_t owner)
{
  thread_local std::pair<std::size_t, State> kept{0, State{}};
  if (kept.first != owner)
    kept = {owner, State{}};
  return kept.second;
}
