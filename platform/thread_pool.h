// The process's worker pool: every asynchronous operation, continuation and pool work item of
// the platform runs here.
//
// Design. A fixed number of core workers (the hardware thread count, at least 2), started on
// demand, take work from three queues, High before Normal before Low, first in first out
// within a queue. Work that blocks must not starve the pool, so a worker that blocks tells
// the pool: a long-running item (submitted with long_running, which ThreadPool::RunAsync does
// for WorkItemOptions::TimeSliced) counts as blocked for its whole run, and the platform's
// blocking waits (task get/wait, WaitForSingleObjectEx, WaitForMultipleObjectsEx) count as
// blocked while they wait, through blocking_region. While workers are blocked and work is
// queued, the pool starts extra workers so that the number of workers able to run work stays
// at the core count; an extra worker ends as soon as it is idle, or has finished an item, while
// the pool is over its core count. The total is capped at core + 128 threads.
//
// Workers are detached and the pool is never destroyed: work still running at process exit
// is simply abandoned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvelle {

enum class WorkItemPriority : int32_t { Low = -1, Normal = 0, High = 1 };

// Queues `work` to run once on a worker. `work` must not throw (what it throws is dropped).
// Raises std::system_error only when no worker can be started at all.
void submit_work(std::function<void()> work, WorkItemPriority priority = WorkItemPriority::Normal,
                 bool long_running = false);

// Number of core workers.
size_t thread_pool_core_size() noexcept;

// A snapshot of the pool, for diagnostics: workers alive, waiting for work, and counted as
// blocked; items queued.
struct thread_pool_stats {
  size_t core;
  size_t threads;
  size_t idle;
  size_t blocked;
  size_t queued;
};
thread_pool_stats get_thread_pool_stats() noexcept;

// True on a pool worker thread.
bool on_pool_thread() noexcept;

// Marks the current pool worker as blocked for the lifetime of the object (no effect on other
// threads). Wrap every wait that may last.
class blocking_region final {
 public:
  blocking_region() noexcept;
  ~blocking_region();
  blocking_region(const blocking_region&) = delete;
  blocking_region& operator=(const blocking_region&) = delete;

 private:
  bool active_;
};

}  // namespace orvelle
