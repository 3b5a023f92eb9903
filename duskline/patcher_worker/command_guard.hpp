#pragma once
// The command guard: completes one command after its step, in this order:
// empties the request-lifecycle slot, logs "patcher command completed",
// empties the current-operation slot, clears the busy flag, wakes the idle
// waiters, and only then sends the reply. A submitter that receives its
// reply therefore finds the worker idle (unless somebody else claimed it).

#include "duskline/patcher_worker/log_scope.hpp"
#include "duskline/patcher_worker/worker.hpp"

namespace duskline::patcher_worker {

template <class Reply>
void complete_command(WorkerShared& shared, const runtime::log::Context& log_context,
                      typename runtime::async::OneShot<Reply>::Sender reply, Reply value) {
  {
    std::lock_guard lock(shared.lifecycle_mutex);
    shared.request_lifecycle.reset();
  }
  {
    runtime::log::ContextGuard enter(log_context);
    runtime::log::debug(kGuardTarget, "patcher command completed", {runtime::log::field("success", value.has_value())});
  }
  {
    std::lock_guard lock(shared.current_mutex);
    shared.current_operation.reset();
  }
  shared.busy.store(false);
  shared.idle.notify_all();
  if (!reply.send(std::move(value))) debug_in(log_context, kGuardTarget, "patcher command recipient was dropped");
}

}  // namespace duskline::patcher_worker
