/*
 * Counts the processors a run may use as the lesser of its affinity mask and the lowest limit in a
 * mutex-guarded multiset, where each live non-zero Thread_limit keeps one entry.
 */
#include "core/processors.h"

#include "core/settings.h"

#include <tbb/global_control.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <set>

// A mask as sched_getaffinity fills it holds CPU_SETSIZE processors: the
// most the run can ever count, and the most threads it takes.
static_assert(Settings::most_threads == CPU_SETSIZE);

namespace {

std::mutex limits_mutex;
std::multiset<std::size_t> limits; // of the runs under way

} // namespace

std::size_t usable_processors()
{
  cpu_set_t processors;
  std::size_t usable = sched_getaffinity(0, sizeof processors, &processors) == 0
                           ? std::size_t(std::max(1, CPU_COUNT(&processors)))
                           : 1;
  const std::lock_guard<std::mutex> lock(limits_mutex);
  return limits.empty() ? usable : std::min(usable, *limits.begin());
}

bool library_threads_allowed()
{
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA})
  {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY)
      return false;
  }
  return usable_processors() > 1;
}

struct Thread_limit::Held
{
  explicit Held(std::size_t threads)
      : tbb(tbb::global_control::max_allowed_parallelism, threads), limit(limits.insert(threads))
  {
  }
  tbb::global_control tbb;
  std::multiset<std::size_t>::iterator limit;
};

Thread_limit::Thread_limit(std::size_t threads)
{
  // An entry of 0 would become the smallest limit and make usable_processors return 0.
  if (threads == 0)
    return;
  const std::lock_guard<std::mutex> lock(limits_mutex);
  // Held's constructor inserts into the shared set, so the lock has to be taken first.
  held_ = std::make_unique<Held>(threads);
}

Thread_limit::~Thread_limit()
{
  if (!held_)
    return;
  const std::lock_guard<std::mutex> lock(limits_mutex);
  // Erasing by iterator takes out this run's entry alone: of limits 4, 4 and 8, one 4 remains and
  // the smallest is still 4.
  limits.erase(held_->limit);
  held_.reset();
}
