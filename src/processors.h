// The processors this run may use: its affinity mask, which `taskset` and
// container limits set, at least one. Every parallel stage sizes its
// threads by it.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>

inline std::size_t usable_processors()
{
  cpu_set_t processors;
  return sched_getaffinity(0, sizeof processors, &processors) == 0
             ? std::size_t(std::max(1, CPU_COUNT(&processors)))
             : 1;
}
