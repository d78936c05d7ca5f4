// Pool work items with an IAsyncAction, for code that runs long loops on the pool (the
// capture loop, for example).
//
//   auto action = ThreadPool::RunAsync(
//       make_delegate<WorkItemHandler>([](IAsyncAction* self) { ... }).get(),
//       WorkItemPriority::High, WorkItemOptions::TimeSliced);
//
// The handler runs once on a pool worker and gets the action, whose status reads Canceled
// once Cancel was called, so a loop can poll it. The action completes when the handler
// returns: Completed on success, Error with the handler's failing HRESULT, Canceled when
// Cancel came first (a Cancel before the handler started means it never runs).
// WorkItemOptions::TimeSliced marks the item as long-running: its worker counts as blocked
// for the whole run and the pool keeps its core count of other workers available.
#pragma once

#include <cstdint>

#include "orvelle/com_ptr.h"
#include "platform/async.h"
#include "platform/thread_pool.h"

enum class WorkItemOptions : uint32_t { None = 0, TimeSliced = 1 };

struct WorkItemHandler : IUnknown {
  static constexpr GUID iid = {
      0x1D1A8B8B, 0xFA66, 0x414F, {0x9C, 0xBD, 0xB6, 0x5F, 0xC9, 0x9D, 0x17, 0xFA}};
  virtual HRESULT Invoke(IAsyncAction* operation) noexcept = 0;

 protected:
  WorkItemHandler() = default;
  ~WorkItemHandler() = default;
};

namespace orvelle {

class ThreadPool final {
 public:
  // Queues `handler` (AddRef'd until it has run). Raises E_POINTER for a null handler and
  // std::system_error when no worker can be started.
  static com_ptr<IAsyncAction> RunAsync(WorkItemHandler* handler,
                                        WorkItemPriority priority = WorkItemPriority::Normal,
                                        WorkItemOptions options = WorkItemOptions::None);
  ThreadPool() = delete;
};

}  // namespace orvelle
