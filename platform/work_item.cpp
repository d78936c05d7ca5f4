/*
 * Pairs a new action with a pool job that invokes the handler inside the action's run(). The job
 * holds references to both, so the caller may drop its own at once.
 */
#include "platform/work_item.h"

#include "platform/async_operation.h"

namespace orvelle {

com_ptr<IAsyncAction> ThreadPool::RunAsync(WorkItemHandler* handler, WorkItemPriority priority,
                                           WorkItemOptions options) {
  if (!handler) throw_hresult(E_POINTER);
  com_ptr<async_operation<IAsyncAction>> action = make<async_operation<IAsyncAction>>();
  com_ptr<WorkItemHandler> keep(handler);
  submit_work(
      [action, keep] {
        auto body = [&] { check_hresult(keep->Invoke(action.get())); };
        action->run(body);
      },
      priority, options == WorkItemOptions::TimeSliced);
  return action;
}

}  // namespace orvelle
