// Events, mutexes, waits and critical sections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/task.h"
#include "platform/wait_handle.h"

using namespace std::chrono_literals;

namespace {

// Makes an unnamed event; without the manual flag it is auto-reset. The check is an EXPECT because
// gtest's ASSERT macros return without a value and so cannot be used in a function that returns a
// handle.
HANDLE make_event(bool manual, bool initially_set = false) {
  const DWORD flags =
      (manual ? CREATE_EVENT_MANUAL_RESET : 0) | (initially_set ? CREATE_EVENT_INITIAL_SET : 0);
  HANDLE h = CreateEventExW(nullptr, nullptr, flags, EVENT_ALL_ACCESS);
  EXPECT_NE(h, nullptr);
  return h;
}

// A timeout of 0 makes each wait a poll of the current state, though a successful poll still
// resets an auto-reset event.
TEST(Event, AutoAndManualReset) {
  HANDLE automatic = make_event(false);
  HANDLE manual = make_event(true);
  EXPECT_EQ(WaitForSingleObjectEx(automatic, 0, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(automatic));
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObjectEx(automatic, 0, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObjectEx(automatic, 0, 0), WAIT_TIMEOUT);  // reset by the wait
  EXPECT_EQ(WaitForSingleObjectEx(manual, 0, 0), WAIT_OBJECT_0);
  // INFINITE returns at once only because the previous wait left the manual event set; had it been
  // reset, the test would hang here.
  EXPECT_EQ(WaitForSingleObjectEx(manual, INFINITE, 0), WAIT_OBJECT_0);  // stays set
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObjectEx(manual, 0, 0), WAIT_TIMEOUT);
  HANDLE preset = make_event(false, true);
  EXPECT_EQ(WaitForSingleObjectEx(preset, 0, 0), WAIT_OBJECT_0);
  for (HANDLE h : {automatic, manual, preset}) EXPECT_TRUE(CloseHandle(h));
}

TEST(Event, SetFromAnotherThreadWakesTheWaiter) {
  HANDLE e = make_event(false);
  // The sleep gives the main thread time to block first. The result is the same in the other
  // order, since an auto-reset event stays set until a wait takes it.
  std::thread setter([e] {
    std::this_thread::sleep_for(20ms);
    SetEvent(e);
  });
  EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, 0), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(e);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  HANDLE e = make_event(false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObjectEx(e, 5000, 0) == WAIT_OBJECT_0) ++woken;
    });
  for (int i = 0; i < 3; ++i) {
    // Setting an event that is already set changes nothing, so three sets in a row could release
    // fewer than three threads. The loop therefore waits until this set has been counted before
    // making the next.
    SetEvent(e);
    while (woken.load() < i + 1) std::this_thread::sleep_for(1ms);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  CloseHandle(e);
}

TEST(Wait, TimeoutIsHonoured) {
  HANDLE e = make_event(true);
  // The steady clock is used because adjustments of the system time cannot shorten or lengthen the
  // measured span.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObjectEx(e, 30, 0), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Neither event is set, so both the wait for any (third argument 0) and the wait for all (1)
  // must time out.
  HANDLE both[] = {e, make_event(true)};
  EXPECT_EQ(WaitForMultipleObjectsEx(2, both, 0, 10, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjectsEx(2, both, 1, 10, 0), WAIT_TIMEOUT);
  for (HANDLE h : both) CloseHandle(h);
}

// The two events differ on purpose: a successful wait resets the auto-reset samples but leaves the
// manual-reset stop set. With both set, the first wait returns index 0 and consumes samples, so
// the next one returns index 1.
TEST(Wait, AnyReturnsLowestSignalledIndexAllNeedsEvery) {
  HANDLE samples = make_event(false);
  HANDLE stop = make_event(true);
  HANDLE pair[] = {samples, stop};
  SetEvent(stop);
  EXPECT_EQ(WaitForMultipleObjectsEx(2, pair, 0, INFINITE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(samples);
  EXPECT_EQ(WaitForMultipleObjectsEx(2, pair, 0, INFINITE, 0), WAIT_OBJECT_0);  // lowest first
  EXPECT_EQ(WaitForMultipleObjectsEx(2, pair, 0, 0, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjectsEx(2, pair, 1, 0, 0), WAIT_TIMEOUT);  // samples consumed
  SetEvent(samples);
  EXPECT_EQ(WaitForMultipleObjectsEx(2, pair, 1, 0, 0), WAIT_OBJECT_0);
  // The wait for all returned WAIT_OBJECT_0 and also reset samples, just as a single wait would
  // have done.
  EXPECT_EQ(WaitForSingleObjectEx(samples, 0, 0), WAIT_TIMEOUT);  // acquired by the wait
  for (HANDLE h : pair) CloseHandle(h);
}

TEST(Wait, BadHandlesAndArgumentsFail) {
  HANDLE e = make_event(true, true);
  ASSERT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));  // exactly once
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // INFINITE must fail at once here: the handle is already closed, so no later signal could end
  // the wait.
  EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(e));
  EXPECT_FALSE(ResetEvent(nullptr));
  EXPECT_EQ(WaitForSingleObjectEx(nullptr, 0, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObjectEx(reinterpret_cast<HANDLE>(0xdead), 0, 0), WAIT_FAILED);

  HANDLE live = make_event(true);
  HANDLE list[] = {live, live};
  EXPECT_EQ(WaitForMultipleObjectsEx(0, list, 0, 0, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjectsEx(1, nullptr, 0, 0, 0), WAIT_FAILED);
  // The list holds only two handles, so this count has to be refused before the array is read.
  EXPECT_EQ(WaitForMultipleObjectsEx(MAXIMUM_WAIT_OBJECTS + 1, list, 0, 0, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjectsEx(2, list, 1, 0, 0), WAIT_FAILED);  // duplicate in wait-all
  HANDLE mixed[] = {live, e};
  // One closed handle fails the whole call, even though the other one is valid.
  EXPECT_EQ(WaitForMultipleObjectsEx(2, mixed, 0, 0, 0), WAIT_FAILED);
  EXPECT_FALSE(ReleaseMutex(live));  // not a mutex
  EXPECT_EQ(CreateEventExW(nullptr, u"named", 0, EVENT_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(live);
}

TEST(Wait, ClosingAHandleEndsAWaitInProgress) {
  HANDLE e = make_event(false);
  // Starts as the success code, so WAIT_FAILED can only have come from the waiter.
  std::atomic<DWORD> result{WAIT_OBJECT_0};
  std::thread waiter([&] { result = WaitForSingleObjectEx(e, INFINITE, 0); });
  // Lets the waiter block before the close. If it starts late it finds a closed handle instead,
  // which gives WAIT_FAILED as well.
  std::this_thread::sleep_for(20ms);
  CloseHandle(e);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_FAILED);
}

TEST(Mutex, RecursiveOwnershipAndExclusion) {
  HANDLE m = CreateMutexExW(nullptr, nullptr, 0, MUTEX_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(ReleaseMutex(m));  // not owned
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  ASSERT_EQ(WaitForSingleObjectEx(m, INFINITE, 0), WAIT_OBJECT_0);
  // Each successful wait by the owner adds a level, so these two need the two releases below; the
  // third release then fails.
  ASSERT_EQ(WaitForSingleObjectEx(m, 0, 0), WAIT_OBJECT_0);  // recursive
  std::atomic<DWORD> other{0};
  // A second thread is needed because the owner itself would get the mutex recursively. Joining at
  // once makes the result complete before it is read.
  std::thread([&] { other = WaitForSingleObjectEx(m, 0, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  // other still holds WAIT_TIMEOUT from the step above, so the 0 checked next is the FALSE that
  // ReleaseMutex returned.
  std::thread([&] { other = ReleaseMutex(m); }).join();
  EXPECT_EQ(other.load(), 0u);  // only the owner releases
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));

  // Counting under the mutex from several threads loses nothing.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(WaitForSingleObjectEx(m, INFINITE, 0), WAIT_OBJECT_0);
        // The counter is a plain int: only the mutex orders the increments, and 4 threads of 500
        // rounds reach 2000 only if none overlap.
        ++counter;
        ASSERT_TRUE(ReleaseMutex(m));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 2000);

  // The creating thread owns this mutex without having waited, so a single release frees it.
  HANDLE owned = CreateMutexExW(nullptr, nullptr, CREATE_MUTEX_INITIAL_OWNER, MUTEX_ALL_ACCESS);
  std::thread([&] { other = WaitForSingleObjectEx(owned, 0, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(owned));
  for (HANDLE h : {m, owned}) CloseHandle(h);
}

TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // Succeeds because this thread is already inside, and adds a level; hence the two Leave calls
  // below.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::atomic<BOOL> other{1};
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other.load());
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  // Comes after the joins, since no thread may still be using the section when it is deleted.
  DeleteCriticalSection(&cs);
}

// With a core size of 2, both workers end up blocked on the event, and the item that sets it needs
// a third thread. The test finishes only if blocked workers do not count towards the core size, so
// that the pool starts an extra one.
TEST(Wait, PoolWorkersWaitingOnEventsDoNotStarveThePool) {
  // Every core worker waits on an event that only later queued work sets.
  const size_t n = orvelle::thread_pool_core_size();
  HANDLE go = make_event(true);
  std::vector<orvelle::task<void>> waiters;
  for (size_t i = 0; i < n; ++i)
    waiters.push_back(orvelle::create_task(orvelle::create_async<IAsyncAction>(
        [go] { ASSERT_EQ(WaitForSingleObjectEx(go, INFINITE, 0), WAIT_OBJECT_0); })));
  orvelle::create_task(orvelle::create_async<IAsyncAction>([go] { SetEvent(go); })).wait();
  for (auto& w : waiters) w.wait();
  // The handle is closed only once every waiter has finished, because closing it earlier would
  // make waits in progress fail.
  CloseHandle(go);
}

}  // namespace
