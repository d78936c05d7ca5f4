#include "platform/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvelle {
namespace {

// Initial-exec TLS (like t_last_error in wait_handle.cpp): the platform is also loaded with
// dlopen (melody-fingerprint's capture module), and these per-thread flags then stay in static
// TLS rather than in dynamic TLS, which GCC 12's LeakSanitizer misreads at exit (it crashes
// while a pool worker is still alive).
[[gnu::tls_model("initial-exec")]] thread_local bool t_pool_worker = false;
// Nesting depth of blocked sections on this worker: it counts as blocked once, however deep
// (a long-running item that also waits must not be counted twice).
[[gnu::tls_model("initial-exec")]] thread_local unsigned t_block_depth = 0;

class pool final {
 public:
  pool() : core_(std::max(2u, std::thread::hardware_concurrency())) {}

  size_t core() const noexcept { return core_; }

  void submit(std::function<void()> work, WorkItemPriority priority, bool long_running) {
    std::unique_lock<std::mutex> lock(m_);
    queue_for(priority).push_back(item{std::move(work), long_running});
    ++queued_;
    if (idle_ >= queued_) {
      cv_.notify_one();
      return;
    }
    if (threads_ - blocked_ < core_ || threads_ == 0) {
      if (!spawn_locked() && threads_ == 0) {
        queue_for(priority).pop_back();
        --queued_;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start a pool worker");
      }
    }
    cv_.notify_one();
  }

  thread_pool_stats stats() noexcept {
    std::lock_guard<std::mutex> lock(m_);
    return {core_, threads_, idle_, blocked_, queued_};
  }

  void enter_blocking() noexcept {
    std::lock_guard<std::mutex> lock(m_);
    ++blocked_;
    if (queued_ > idle_ && threads_ - blocked_ < core_) spawn_locked();
  }
  void leave_blocking() noexcept {
    std::lock_guard<std::mutex> lock(m_);
    --blocked_;
    if (over_core_locked() && idle_ > 0) cv_.notify_all();  // let an idle extra worker end
  }

 private:
  struct item {
    std::function<void()> work;
    bool long_running;
  };

  std::deque<item>& queue_for(WorkItemPriority p) {
    return p == WorkItemPriority::High ? high_ : p == WorkItemPriority::Low ? low_ : normal_;
  }

  bool spawn_locked() noexcept {
    if (threads_ >= core_ + kMaxExtra) return false;
    try {
      std::thread([this] { worker(); }).detach();
    } catch (...) {
      return false;
    }
    ++threads_;
    return true;
  }

  bool over_core_locked() const { return threads_ - blocked_ > core_; }

  void worker() {
    t_pool_worker = true;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (queued_ == 0) {
        if (over_core_locked()) {  // an extra worker whose blocked peer has come back
          --threads_;
          return;
        }
        ++idle_;
        cv_.wait(lock);
        --idle_;
        continue;
      }
      std::deque<item>& q = !high_.empty() ? high_ : !normal_.empty() ? normal_ : low_;
      item it = std::move(q.front());
      q.pop_front();
      --queued_;
      if (it.long_running) {
        ++blocked_;
        t_block_depth = 1;
        if (queued_ > idle_ && threads_ - blocked_ < core_) spawn_locked();
      }
      lock.unlock();
      try {
        it.work();
      } catch (...) {
      }
      it.work = nullptr;  // destroy captured state outside the lock
      lock.lock();
      if (it.long_running) {
        t_block_depth = 0;
        --blocked_;
      }
      if (over_core_locked()) {
        --threads_;
        return;
      }
    }
  }

  static constexpr size_t kMaxExtra = 128;

  const size_t core_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<item> high_, normal_, low_;
  size_t queued_ = 0;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t blocked_ = 0;
};

pool& the_pool() {
  static pool* p = new pool;  // never destroyed: detached workers may outlive static teardown
  return *p;
}

}  // namespace

void submit_work(std::function<void()> work, WorkItemPriority priority, bool long_running) {
  the_pool().submit(std::move(work), priority, long_running);
}

size_t thread_pool_core_size() noexcept {
  return the_pool().core();
}

thread_pool_stats get_thread_pool_stats() noexcept {
  return the_pool().stats();
}

bool on_pool_thread() noexcept {
  return t_pool_worker;
}

blocking_region::blocking_region() noexcept : active_(t_pool_worker) {
  if (active_ && t_block_depth++ == 0) the_pool().enter_blocking();
}

blocking_region::~blocking_region() {
  if (active_ && --t_block_depth == 0) the_pool().leave_blocking();
}

}  // namespace orvelle
