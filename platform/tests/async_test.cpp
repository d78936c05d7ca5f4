// Asynchronous operations, tasks, and the pool they run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orvelle/hstring.h"
#include "platform/async_operation.h"
#include "platform/delegate.h"
#include "platform/task.h"
#include "platform/thread_pool.h"
#include "platform/wait_handle.h"
#include "platform/work_item.h"

using namespace orvelle;
using namespace std::chrono_literals;

namespace {

// A one-shot latch the tests use to hold work at a known point.
class gate {
 public:
  // Notifies while m_ is still held. Gates are locals of the tests, and a waiter needs m_ to
  // return, so it cannot leave its test and destroy cv_ while notify_all is still using it.
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate reads open_ under the lock, so a wait that begins after open() returns at once.
  // Nothing sets open_ back to false, so every later wait passes too.
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <class I>
AsyncStatus status_of(const com_ptr<I>& op) {
  // Starts as Error rather than Started, so a get_Status that fails without storing anything
  // cannot pass for a pending operation.
  AsyncStatus s = AsyncStatus::Error;
  EXPECT_EQ(op.template as<IAsyncInfo>()->get_Status(&s), S_OK);
  return s;
}

template <class I>
HRESULT error_of(const com_ptr<I>& op) {
  HRESULT hr = S_OK;
  EXPECT_EQ(op.template as<IAsyncInfo>()->get_ErrorCode(&hr), S_OK);
  return hr;
}

TEST(AsyncOperation, CompletesWithResultAndCallsHandlerOnce) {
  // Holds the body back until the checks on a pending operation are done. Without it the work
  // could end first, and the Started, GetResults and Close expectations would depend on timing.
  gate release;
  auto op = create_async<IAsyncOperation<uint32_t>>([&] {
    release.wait();
    return 42u;
  });
  EXPECT_EQ(status_of(op), AsyncStatus::Started);
  uint32_t value = 0;
  EXPECT_EQ(op->GetResults(&value), E_ILLEGAL_METHOD_CALL);
  EXPECT_EQ(op.as<IAsyncInfo>()->Close(), E_ILLEGAL_STATE_CHANGE);

  std::atomic<int> calls{0};
  gate done;
  // Installed while the body is still held, so this covers the path where the handler is stored
  // first and called on completion. The next test covers the opposite order.
  auto handler = make_delegate<AsyncOperationCompletedHandler<uint32_t>>(
      [&](IAsyncOperation<uint32_t>* o, AsyncStatus s) {
        EXPECT_EQ(o, op.get());
        EXPECT_EQ(s, AsyncStatus::Completed);
        ++calls;
        // Opened last in the handler, so once done.wait() returns the increment of calls has
        // already happened.
        done.open();
      });
  ASSERT_EQ(op->put_Completed(handler.get()), S_OK);
  // The slot takes one handler for the life of the operation; even the same handler is refused a
  // second time.
  EXPECT_EQ(op->put_Completed(handler.get()), E_ILLEGAL_METHOD_CALL);
  release.open();
  done.wait();
  ASSERT_EQ(op->GetResults(&value), S_OK);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(status_of(op), AsyncStatus::Completed);
  EXPECT_EQ(error_of(op), S_OK);
  EXPECT_EQ(calls.load(), 1);

  uint32_t id = 0;
  ASSERT_EQ(op.as<IAsyncInfo>()->get_Id(&id), S_OK);
  EXPECT_NE(id, 0u);
  // Close is accepted now that the operation has ended. From here on both the result and the
  // status answer E_ILLEGAL_METHOD_CALL.
  ASSERT_EQ(op.as<IAsyncInfo>()->Close(), S_OK);
  EXPECT_EQ(op->GetResults(&value), E_ILLEGAL_METHOD_CALL);
  AsyncStatus s;
  EXPECT_EQ(op.as<IAsyncInfo>()->get_Status(&s), E_ILLEGAL_METHOD_CALL);
}

TEST(AsyncOperation, HandlerSetAfterCompletionRunsAtOnce) {
  // A producer-side operation with no pool work behind it: the test itself ends it with
  // complete(), so it has surely ended before the handler is set.
  auto op = make<async_operation<IAsyncAction>>();
  op->complete();
  EXPECT_FALSE(op->fail(E_FAIL));  // ends only once
  // A plain bool and thread id are enough because the handler is expected to run on this thread,
  // inside put_Completed.
  bool ran = false;
  std::thread::id where;
  auto handler = make_delegate<AsyncActionCompletedHandler>([&](IAsyncAction*, AsyncStatus s) {
    ran = s == AsyncStatus::Completed;
    where = std::this_thread::get_id();
  });
  ASSERT_EQ(op->put_Completed(handler.get()), S_OK);
  EXPECT_TRUE(ran);
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(op->GetResults(), S_OK);
  // A handler is already set here, so E_POINTER shows that the null check comes before the check
  // for an occupied slot.
  EXPECT_EQ(op->put_Completed(nullptr), E_POINTER);
}

TEST(AsyncOperation, ErrorsCarryTheirHresult) {
  struct Case {
    std::function<uint32_t()> work;
    HRESULT expected;
  };
  // One case for each kind of failure: an explicit HRESULT is kept as it is, bad_alloc is
  // classified as E_OUTOFMEMORY, and an exception with no closer match becomes E_FAIL.
  const Case cases[] = {
      {[]() -> uint32_t { throw_hresult(E_ACCESSDENIED); }, E_ACCESSDENIED},
      {[]() -> uint32_t { throw std::bad_alloc(); }, E_OUTOFMEMORY},
      {[]() -> uint32_t { throw std::runtime_error("x"); }, E_FAIL},
  };
  for (const Case& c : cases) {
    auto op = create_async<IAsyncOperation<uint32_t>>(c.work);
    task<uint32_t> t = create_task(op);
    try {
      t.get();
      ADD_FAILURE() << "no error raised";
    } catch (const hresult_error& e) {
      EXPECT_EQ(e.code(), c.expected);
    }
    EXPECT_EQ(status_of(op), AsyncStatus::Error);
    EXPECT_EQ(error_of(op), c.expected);
    // Starts at 1 so that the 0 expected below proves GetResults cleared the output on failure.
    // The call returns the operation's own error, not E_ILLEGAL_METHOD_CALL as for a pending or
    // cancelled operation.
    uint32_t v = 1;
    EXPECT_EQ(op->GetResults(&v), c.expected);
    EXPECT_EQ(v, 0u);
  }
}

TEST(AsyncOperation, CancelBeforeTheWorkStartsSkipsIt) {
  // Hold the pool's high-priority lane busy is not possible; instead cancel an operation that
  // nobody has started: a producer-side operation.
  auto op = make<async_operation<IAsyncOperation<uint32_t>>>();
  bool ran = false;
  // No body is running, so Cancel alone ends the operation. The later run() finds it cancelled and
  // returns without calling body, which leaves ran false.
  ASSERT_EQ(op->Cancel(), S_OK);
  auto body = [&] {
    ran = true;
    return 1u;
  };
  op->run(body);
  EXPECT_FALSE(ran);
  EXPECT_EQ(status_of(com_ptr<IAsyncOperation<uint32_t>>(op)), AsyncStatus::Canceled);
  // A raw interface pointer selects the create_task overload that takes its own reference. The
  // operation has already ended, so its completed handler can settle the task with no pool work
  // involved.
  IAsyncOperation<uint32_t>* raw = op.get();
  EXPECT_EQ(create_task(raw).wait(), task_status::canceled);
}

TEST(AsyncOperation, CancelReachesRunningWork) {
  gate started;
  std::atomic<bool> saw_cancel{false};
  auto op = create_async<IAsyncAction>([&](cancellation_token token) {
    started.open();
    while (!token.is_canceled()) std::this_thread::sleep_for(1ms);
    saw_cancel = true;
    throw hresult_canceled();
  });
  task<void> t = create_task(op);
  // Cancel must find the body already running; without this wait it could arrive first and the
  // body might be skipped, leaving saw_cancel false.
  started.wait();
  ASSERT_EQ(op.as<IAsyncInfo>()->Cancel(), S_OK);
  // Cancelled at once for observers; Close is allowed from here on.
  EXPECT_EQ(status_of(op), AsyncStatus::Canceled);
  // The status changes at once, but the task ends only after the body has returned. That is why
  // saw_cancel can be checked right after this wait without a further gate.
  EXPECT_EQ(t.wait(), task_status::canceled);
  EXPECT_TRUE(saw_cancel);
  // The same outcome seen two ways: wait() returns canceled, while get() has no value to return
  // and so raises hresult_canceled.
  EXPECT_THROW(t.get(), hresult_canceled);
  EXPECT_EQ(error_of(op), E_CANCELLED);
  EXPECT_EQ(op->GetResults(), E_ILLEGAL_METHOD_CALL);
  EXPECT_EQ(op.as<IAsyncInfo>()->Close(), S_OK);
}

TEST(AsyncOperation, ResultAfterCancelIsDropped) {
  gate started, release;
  auto op = create_async<IAsyncOperation<HSTRING>>([&] {
    started.open();
    release.wait();
    return hstring(u"too late");
  });
  started.wait();
  // Cancelled while the body sits in release.wait(), so the string is produced only after the
  // operation has ended as Canceled.
  op.as<IAsyncInfo>()->Cancel();
  release.open();
  // Waiting here also matters for lifetime: the body uses the two gates by reference, so it must
  // be finished with them before the test returns.
  EXPECT_EQ(create_task(op).wait(), task_status::canceled);
  HSTRING h = nullptr;
  EXPECT_EQ(op->GetResults(&h), E_ILLEGAL_METHOD_CALL);
  EXPECT_EQ(h, nullptr);
}

TEST(AsyncOperation, ProgressReachesTheHandler) {
  using Op = IAsyncOperationWithProgress<IAsyncAction*, uint32_t>;
  gate release;
  auto inner = make<async_operation<IAsyncAction>>();
  auto op = create_async<Op>([&](progress_reporter<uint32_t> progress, cancellation_token) {
    // Keeps the first report from being made before put_Progress has installed the handler;
    // otherwise early values could be missing from seen.
    release.wait();
    // Zero is reported on purpose: it must reach the handler like any other value and not be taken
    // for no progress.
    progress.report(0);
    progress.report(10);
    progress.report(20);
    return com_ptr<IAsyncAction>(inner);
  });
  std::mutex m;
  std::vector<uint32_t> seen;
  auto handler =
      make_delegate<AsyncOperationProgressHandler<IAsyncAction*, uint32_t>>([&](Op* o, uint32_t p) {
        EXPECT_EQ(o, op.get());
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(p);
      });
  ASSERT_EQ(op->put_Progress(handler.get()), S_OK);
  EXPECT_EQ(op->put_Progress(handler.get()), E_ILLEGAL_METHOD_CALL);
  EXPECT_EQ(op->put_Progress(nullptr), E_POINTER);
  release.open();
  com_ptr<IAsyncAction> result = create_task(op).get();
  EXPECT_EQ(result, com_ptr<IAsyncAction>(inner));  // interface results arrive AddRef'd
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 10, 20}));
  EXPECT_EQ(op->put_Progress(handler.get()), E_ILLEGAL_METHOD_CALL);  // ended
}

TEST(AsyncOperation, IdentifiersDifferPerTypeArgument) {
  EXPECT_FALSE(guid_of<IAsyncOperation<uint32_t>>() == guid_of<IAsyncOperation<HSTRING>>());
  EXPECT_FALSE(guid_of<IAsyncOperation<uint32_t>>() == guid_of<IAsyncOperation<int32_t>>());
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma between the template arguments.
  EXPECT_FALSE((guid_of<IAsyncOperationWithProgress<uint32_t, uint32_t>>() ==
                guid_of<IAsyncOperation<uint32_t>>()));
  EXPECT_TRUE(guid_of<IAsyncOperation<uint32_t>>() == guid_of<IAsyncOperation<uint32_t>>());
  auto op = create_async<IAsyncOperation<HSTRING>>([] { return hstring(u"s"); });
  EXPECT_TRUE(op.try_as<IAsyncOperation<HSTRING>>());
  EXPECT_FALSE(op.try_as<IAsyncOperation<uint32_t>>());
  EXPECT_EQ(create_task(op).get(), hstring(u"s"));
}

TEST(Task, ContinuationsChainOnWorkers) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_worker{true};
  task<uint32_t> t = create_task(create_async<IAsyncOperation<uint32_t>>([] { return 20u; }));
  // Traced through: the operation yields 20, the first continuation returns 21, and the second
  // starts an operation that builds a string of 21 characters. The chained task therefore has the
  // value type hstring, not a task or an operation.
  task<hstring> chained = t.then([&](uint32_t v) {
                             // Combined with the old value so that a false from one step is not
                             // overwritten by a later one. The separate load and store do not
                             // race, since the second continuation starts only after the first has
                             // ended.
                             on_worker = on_worker && on_pool_thread() &&
                                         std::this_thread::get_id() != caller;
                             return v + 1;
                           }).then([&](uint32_t v) {
    on_worker = on_worker && on_pool_thread();
    // A continuation returning an operation yields the operation's result.
    return create_async<IAsyncOperation<HSTRING>>([v] { return hstring(std::u16string(v, u'x')); });
  });
  EXPECT_EQ(chained.get().size(), 21u);
  EXPECT_TRUE(on_worker);
  // A continuation may wait for other work from inside the pool.
  task<uint32_t> nested = t.then([](uint32_t v) {
    // The get() blocks a pool worker until another work item has run. It relies on wait() marking
    // the worker as blocked so that the pool can make up for it.
    return create_task(create_async<IAsyncOperation<uint32_t>>([v] { return v * 2; })).get();
  });
  EXPECT_EQ(nested.get(), 40u);
  // Move-only state can travel in a continuation.
  auto owned = std::make_unique<uint32_t>(5);
  EXPECT_EQ(t.then([p = std::move(owned)](uint32_t v) { return v + *p; }).get(), 25u);
}

TEST(Task, ErrorsSkipValueContinuationsAndReachTaskContinuations) {
  std::atomic<bool> value_ran{false};
  task<uint32_t> failing = create_task(
      create_async<IAsyncOperation<uint32_t>>([]() -> uint32_t { throw_hresult(E_ACCESSDENIED); }));
  // Two continuations hang on the same failed task. The lambda's parameter type picks the kind:
  // one taking uint32_t is value-based and skipped, one taking task<uint32_t> is task-based and
  // runs.
  task<void> skipped = failing.then([&](uint32_t) { value_ran = true; });
  task<HRESULT> observed = failing.then([](task<uint32_t> prev) {
    try {
      prev.get();
      return S_OK;
    } catch (const hresult_error& e) {
      return e.code();
    }
  });
  // The task-based continuation caught the error and returned its code as an ordinary value, so
  // observed ends in success and get() returns a failing HRESULT instead of throwing.
  EXPECT_EQ(observed.get(), E_ACCESSDENIED);
  try {
    skipped.wait();
    ADD_FAILURE() << "wait did not re-raise";
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), E_ACCESSDENIED);
  }
  EXPECT_FALSE(value_ran);

  // Throwing from a continuation fails its task with the classified HRESULT, raised afresh by
  // every waiter; hresult_canceled cancels it.
  try {
    // The explicit int return type is needed because the body only throws; without it the lambda
    // would return void and the result would be a task<void>.
    task_from_result(1).then([](int) -> int { throw std::invalid_argument("x"); }).get();
    ADD_FAILURE() << "get did not re-raise";
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), E_INVALIDARG);
  }
  EXPECT_EQ(task_from_result().then([] { throw hresult_canceled(); }).wait(),
            task_status::canceled);
  // A default-constructed task has no state, so get() raises from checked() instead of waiting for
  // an outcome that could never come.
  EXPECT_THROW(task<int>().get(), hresult_error);
}

TEST(Task, CreateTaskRefusesAnOperationWithAHandler) {
  auto op = make<async_operation<IAsyncAction>>();
  auto handler = make_delegate<AsyncActionCompletedHandler>([](IAsyncAction*, AsyncStatus) {});
  // Takes the only completed slot, so put_Completed inside create_task fails and check_hresult
  // turns that HRESULT into the exception caught below.
  ASSERT_EQ(op->put_Completed(handler.get()), S_OK);
  try {
    create_task(com_ptr<IAsyncAction>(op));
    ADD_FAILURE();
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), E_ILLEGAL_METHOD_CALL);
  }
  op->complete();
}

TEST(ThreadPool, HighPriorityRunsFirst) {
  // Let extra workers of earlier tests end, occupy every core worker, queue Low work and then
  // High work, then let the workers go.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The deadline bounds the wait: if extra workers are still there after five seconds the test
  // goes on with them, and the tolerance at the end allows for that.
  while (get_thread_pool_stats().threads > thread_pool_core_size() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const size_t n = thread_pool_core_size();
  gate hold;
  std::atomic<size_t> busy{0};
  std::vector<com_ptr<IAsyncAction>> blockers;
  for (size_t i = 0; i < n; ++i)
    blockers.push_back(create_async<IAsyncAction>([&] {
      // Counted before blocking, so once busy reaches n each of the n blockers holds a worker and
      // the items queued next pile up behind them.
      ++busy;
      hold.wait();
    }));
  while (busy.load() < n) std::this_thread::sleep_for(1ms);
  constexpr int kEach = 3 * 64;
  std::mutex m;
  std::vector<WorkItemPriority> order;
  std::atomic<int> finished{0};
  auto record = [&](WorkItemPriority p) {
    // The priority is copied because p ends with the call to record, while the other captures are
    // references to locals. The test must therefore not return before all items have run, which
    // the wait on finished ensures.
    return [&, p] {
      {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(p);
      }
      // Incremented after the push, so when finished reaches 2 * kEach, here 384, order holds
      // every entry.
      ++finished;
    };
  };
  for (int i = 0; i < kEach; ++i) submit_work(record(WorkItemPriority::Low), WorkItemPriority::Low);
  for (int i = 0; i < kEach; ++i)
    submit_work(record(WorkItemPriority::High), WorkItemPriority::High);
  hold.open();
  for (auto& b : blockers) create_task(b).wait();
  while (finished.load() < 2 * kEach) std::this_thread::sleep_for(1ms);
  // Workers run in parallel, so the recording order is only roughly the order of dequeuing;
  // a worker left over from earlier tests may take one Low item early. A first-in-first-out
  // pool would record Low work first.
  std::lock_guard<std::mutex> lock(m);
  // Looks at the first 96 of the 384 records. With High work first nearly all of them are High; a
  // pool serving items in arrival order would give about 96 Low ones.
  const int early_low =
      static_cast<int>(std::count(order.begin(), order.begin() + kEach / 2, WorkItemPriority::Low));
  EXPECT_LE(early_low, 2);
}

TEST(ThreadPool, LongRunningItemsDoNotStarveThePool) {
  // More event-driven loops than core workers, each a long-running item that sleeps in a wait
  // (as a capture loop does) until told to stop; ordinary work still runs, and it is what
  // stops them.
  const size_t n = thread_pool_core_size() + 2;
  // Manual reset, so a single SetEvent stays signalled and ends every loop; an auto-reset event
  // would release only one of them.
  HANDLE stop = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, EVENT_ALL_ACCESS);
  // Auto-reset and never signalled in this test, so the loops stay asleep until stop is set.
  HANDLE tick = CreateEventExW(nullptr, nullptr, 0, EVENT_ALL_ACCESS);
  std::atomic<size_t> running{0};
  std::atomic<size_t> stopped{0};
  std::vector<com_ptr<IAsyncAction>> loops;
  for (size_t i = 0; i < n; ++i) {
    auto handler = make_delegate<WorkItemHandler>([&, stop, tick](IAsyncAction*) {
      ++running;
      const HANDLE events[] = {tick, stop};
      // WAIT_OBJECT_0 stands for index 0, which is tick. A signalled stop gives WAIT_OBJECT_0 + 1
      // and ends the loop, as any failed wait would.
      while (WaitForMultipleObjectsEx(2, events, 0, INFINITE, 0) == WAIT_OBJECT_0) {
      }
      ++stopped;
    });
    loops.push_back(
        ThreadPool::RunAsync(handler.get(), WorkItemPriority::High, WorkItemOptions::TimeSliced));
  }
  while (running.load() < n) std::this_thread::sleep_for(1ms);
  // Each loop's worker counts as blocked once, though it is long-running and also waiting.
  const thread_pool_stats stats = get_thread_pool_stats();
  // Exact on purpose: counting a worker once as long-running and again for its wait would give up
  // to 2 * n.
  EXPECT_EQ(stats.blocked, n);
  EXPECT_GE(stats.threads, n);
  auto quick = create_async<IAsyncOperation<uint32_t>>([] { return 7u; });
  EXPECT_EQ(create_task(quick).get(), 7u);
  create_task(create_async<IAsyncAction>([stop] { SetEvent(stop); })).wait();
  // Every loop must have ended before the handles are closed below, since they are still waiting
  // on them until then.
  for (auto& l : loops) EXPECT_EQ(create_task(l).wait(), task_status::completed);
  EXPECT_EQ(stopped.load(), n);
  CloseHandle(stop);
  CloseHandle(tick);
}

TEST(ThreadPool, CancelledWorkItemCanBeClosedWhileItRuns) {
  gate started;
  HANDLE stop = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, EVENT_ALL_ACCESS);
  std::atomic<bool> saw_canceled{false};
  std::atomic<bool> finished{false};
  auto handler = make_delegate<WorkItemHandler>([&, stop](IAsyncAction* self) {
    started.open();
    // A loop can poll its action's status to notice the Cancel.
    AsyncStatus s = AsyncStatus::Started;
    com_ptr<IAsyncInfo> info = com_ptr<IAsyncAction>(self).as<IAsyncInfo>();
    // Ends on a change of status or on a failing get_Status. Only the first leaves s as Canceled,
    // so saw_canceled tells the two apart.
    while (info->get_Status(&s) == S_OK && s == AsyncStatus::Started)
      std::this_thread::sleep_for(1ms);
    saw_canceled = s == AsyncStatus::Canceled;
    // Keeps the handler running after it has noticed the Cancel, so that the Close below surely
    // happens during its run.
    WaitForSingleObjectEx(stop, INFINITE, 0);
    finished = true;
  });
  auto action =
      ThreadPool::RunAsync(handler.get(), WorkItemPriority::High, WorkItemOptions::TimeSliced);
  // Created before Cancel and Close, so the completed handler is in place while the action is
  // still open.
  task<void> done = create_task(action);
  started.wait();
  ASSERT_EQ(action.as<IAsyncInfo>()->Cancel(), S_OK);
  while (!saw_canceled) std::this_thread::sleep_for(1ms);
  // Reached only after saw_canceled is set, when the handler has made its last status call. An
  // earlier Close could make get_Status fail and the loop would miss the Canceled status.
  EXPECT_EQ(action.as<IAsyncInfo>()->Close(), S_OK);  // while the handler still runs
  SetEvent(stop);
  EXPECT_EQ(done.wait(), task_status::canceled);  // reported once the handler returned
  EXPECT_TRUE(finished);
  EXPECT_TRUE(saw_canceled);
  CloseHandle(stop);
}

TEST(ThreadPool, BlockedWaitsGrowThePool) {
  // Every core worker waits for work queued behind it; without compensation this deadlocks.
  const size_t n = thread_pool_core_size();
  // Ended by hand through complete(), so the waiters depend on the opener item and on nothing
  // else.
  auto release = make<async_operation<IAsyncAction>>();
  task<void> released = create_task(com_ptr<IAsyncAction>(release));
  std::vector<task<void>> waiters;
  for (size_t i = 0; i < n; ++i)
    waiters.push_back(create_task(create_async<IAsyncAction>([released] { released.wait(); })));
  // Queued after n items that each block a worker, so it can run only if the pool adds a worker
  // for the blocked ones.
  auto opener = create_async<IAsyncAction>([release] { release->complete(); });
  for (auto& w : waiters) w.wait();
  EXPECT_EQ(create_task(opener).wait(), task_status::completed);
}

TEST(ThreadPool, WorkItemHandlerFailureEndsTheActionInError) {
  // Reports failure by returning an HRESULT instead of throwing; the action must end in Error with
  // that same code.
  auto handler = make_delegate<WorkItemHandler>([](IAsyncAction*) { return E_ACCESSDENIED; });
  auto action = ThreadPool::RunAsync(handler.get());
  EXPECT_THROW(create_task(action).get(), hresult_error);
  EXPECT_EQ(error_of(action), E_ACCESSDENIED);
  // A null handler is refused by the call itself, with an exception, and no action is returned.
  EXPECT_THROW(ThreadPool::RunAsync(nullptr), hresult_error);
}

TEST(ThreadPool, ManyOperationsUnderLoad) {
  std::vector<task<uint32_t>> tasks;
  for (uint32_t i = 0; i < 2000; ++i)
    tasks.push_back(create_task(create_async<IAsyncOperation<uint32_t>>([i] {
                      // Captured by value, because the loop variable has moved on by the time a
                      // worker runs the body.
                      return i;
                    })).then([](uint32_t v) { return v * 2; }));
  uint64_t sum = 0;
  for (auto& t : tasks) sum += t.get();
  // Each task yields 2 * i for i from 0 to 1999, so the sum is 2 * 1999000 = 3998000. A lost or
  // repeated result would almost surely change it.
  EXPECT_EQ(sum, 2ull * (1999ull * 2000 / 2));
}

}  // namespace
