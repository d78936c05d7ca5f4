/*
 * Events and mutexes live in one process-wide handle table, and a single lock guards both the
 * table and the objects' state. A wait looks its handles up once, keeps shared ownership of the
 * objects, then retests them after each wake on the one condition variable until it can acquire,
 * an object is closed or time runs out. Closing removes the table entry and marks the object, so a
 * waiter that still holds it notices.
 */
#include "platform/wait_handle.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_pool.h"

namespace {

// Initial-exec TLS: see t_pool_worker in thread_pool.cpp.
[[gnu::tls_model("initial-exec")]] thread_local DWORD t_last_error = 0;

struct object {
  enum class kind { event, mutex } type;
  bool manual_reset = false;
  bool signaled = false;    // events
  std::thread::id owner{};  // mutexes: owning thread, or none
  uint32_t recursion = 0;
  bool closed = false;

  // Whether the calling thread could take the object now; the caller holds g_mutex. A mutex is
  // also ready for its current owner, which is what makes ownership recursive.
  bool ready() const {
    if (closed) return false;
    if (type == kind::event) return signaled;
    return recursion == 0 || owner == std::this_thread::get_id();
  }
  // Applies the effect of a successful wait. Call it only after ready() returned true under the
  // same hold of g_mutex, since it overwrites the owner unchecked.
  void acquire() {
    if (type == kind::event) {
      if (!manual_reset) signaled = false;
    } else {
      owner = std::this_thread::get_id();
      ++recursion;
    }
  }
};

// All objects share one lock and one condition: state changes are rare and waits for all need
// to see several objects at once.
std::mutex g_mutex;
std::condition_variable g_changed;
// Allocated once and never destroyed, so the map outlives static destruction at exit.
std::map<uintptr_t, std::shared_ptr<object>>& table() {
  static auto* t = new std::map<uintptr_t, std::shared_ptr<object>>;
  return *t;
}
// Guarded by g_mutex. It only grows (0x100, 0x104, 0x108), and starting above zero keeps handles
// distinct from the null that a failed creation returns.
uintptr_t g_next_handle = 0x100;

HANDLE insert_locked(std::shared_ptr<object> o) {
  const uintptr_t h = g_next_handle;
  g_next_handle += 4;
  table().emplace(h, std::move(o));
  return reinterpret_cast<HANDLE>(h);
}

// Returns a shared owner, so the object outlives a CloseHandle that comes after the lock is
// released.
std::shared_ptr<object> find_locked(HANDLE h) {
  auto it = table().find(reinterpret_cast<uintptr_t>(h));
  return it == table().end() ? nullptr : it->second;
}

HANDLE create(void* /*attributes*/, const char16_t* name, std::shared_ptr<object> o) {
  if (name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  return insert_locked(std::move(o));
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return 0;
}

}  // namespace

DWORD GetLastError() {
  return t_last_error;
}
void SetLastError(DWORD code) {
  t_last_error = code;
}

// The function-level catch turns a failed allocation into null plus a last error, so no exception
// leaves the call.
HANDLE CreateEventExW(void* attributes, const char16_t* name, DWORD flags, DWORD) try {
  auto o = std::make_shared<object>();
  o->type = object::kind::event;
  o->manual_reset = (flags & CREATE_EVENT_MANUAL_RESET) != 0;
  o->signaled = (flags & CREATE_EVENT_INITIAL_SET) != 0;
  return create(attributes, name, std::move(o));
} catch (...) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

HANDLE CreateMutexExW(void* attributes, const char16_t* name, DWORD flags, DWORD) try {
  auto o = std::make_shared<object>();
  o->type = object::kind::mutex;
  // No lock is needed to set the owner: the object is not in the table yet, so no other thread can
  // reach it.
  if (flags & CREATE_MUTEX_INITIAL_OWNER) {
    o->owner = std::this_thread::get_id();
    o->recursion = 1;
  }
  return create(attributes, name, std::move(o));
} catch (...) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

BOOL SetEvent(HANDLE event) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto o = find_locked(event);
  if (!o || o->type != object::kind::event) return fail(ERROR_INVALID_HANDLE);
  o->signaled = true;
  // Waiters on every object share this condition, so waking just one could pick a thread that
  // waits for something else. For an auto-reset event, the first waiter to retest clears the
  // signal and the others go back to sleep. Signals are not counted: two calls before a wait
  // release one waiter.
  g_changed.notify_all();
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto o = find_locked(event);
  if (!o || o->type != object::kind::event) return fail(ERROR_INVALID_HANDLE);
  // Nobody is notified, because clearing a signal cannot let a wait succeed.
  o->signaled = false;
  return 1;
}

BOOL ReleaseMutex(HANDLE mutex) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto o = find_locked(mutex);
  if (!o || o->type != object::kind::mutex) return fail(ERROR_INVALID_HANDLE);
  if (o->recursion == 0 || o->owner != std::this_thread::get_id()) return fail(ERROR_NOT_OWNER);
  // Only the outermost release frees the mutex: after three acquisitions the count goes 3, 2, 1, 0
  // and waiters wake at 0.
  if (--o->recursion == 0) {
    o->owner = std::thread::id();
    g_changed.notify_all();
  }
  return 1;
}

BOOL CloseHandle(HANDLE h) {
  // Declared outside the locked block so that a last reference is dropped after g_mutex is
  // released.
  std::shared_ptr<object> o;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = table().find(reinterpret_cast<uintptr_t>(h));
    if (it == table().end()) return fail(ERROR_INVALID_HANDLE);
    o = std::move(it->second);
    table().erase(it);
    o->closed = true;
    g_changed.notify_all();
  }
  return 1;
}

DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable) {
  return WaitForMultipleObjectsEx(1, &object, 0, milliseconds, alertable);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Taken before locking, so time spent waiting for g_mutex counts against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(g_mutex);
  std::vector<std::shared_ptr<object>> objects(count);
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = find_locked(handles[i]);
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (waitAll)
      for (DWORD j = 0; j < i; ++j)
        if (objects[j] == objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  // Returns the result once the wait is decided, or -1 to keep waiting.
  auto attempt = [&]() -> int64_t {
    // Closed objects are checked first: one closed handle fails the wait even if another object is
    // ready.
    for (const auto& o : objects)
      if (o->closed) {
        SetLastError(ERROR_INVALID_HANDLE);
        // WAIT_FAILED is unsigned and widens to 4294967295 here, so it stays distinct from -1 and
        // ends the wait.
        return WAIT_FAILED;
      }
    if (waitAll) {
      // Nothing is acquired until all are ready, so an unsuccessful attempt leaves no object half
      // taken.
      for (const auto& o : objects)
        if (!o->ready()) return -1;
      for (const auto& o : objects) o->acquire();
      return WAIT_OBJECT_0;
    }
    for (DWORD i = 0; i < count; ++i)
      if (objects[i]->ready()) {
        objects[i]->acquire();
        return WAIT_OBJECT_0 + i;
      }
    return -1;
  };
  int64_t r = attempt();
  if (r >= 0) return static_cast<DWORD>(r);
  if (milliseconds == 0) return WAIT_TIMEOUT;
  // The lock is dropped while the region is entered. State may change meanwhile, so the loop
  // retests before its first sleep and no wake is lost.
  lock.unlock();
  orvelle::blocking_region blocked;
  lock.lock();
  while ((r = attempt()) < 0) {
    if (milliseconds == INFINITE) {
      g_changed.wait(lock);
    } else if (g_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An object may have become ready or closed just as the time ran out; that result takes
      // precedence over the timeout.
      if ((r = attempt()) < 0) return WAIT_TIMEOUT;
      break;
    }
  }
  return static_cast<DWORD>(r);
}
