/*
 * Claims the product, stops competing background work and launches the patch task, in that order.
 * The request handle registered first stays a local until the task input takes it over, so an
 * early return drops it.
 */
#include "duskline/api/handlers/spawn_patch_request.hpp"

#include <boost/asio/detached.hpp>

#include "runtime/async/task.hpp"

namespace duskline::api::handlers {

using patcher_worker::WorkerOperationKind;

patch_state::ProductState spawn_patch_request(boost::asio::any_io_executor executor, const PatchStarter& starter,
                                              const runtime::Uuid& product_id, bool repair) {
  auto& state = *starter.context.state;
  auto& manager = *state.patch_state;
  const auto& worker = state.patcher_worker;
  const auto product = product_id.bytes;
  // Registered before the status moves, so a pause that sees
  // checking_for_update finds the request to cancel.
  auto request = worker.register_request(WorkerOperationKind::Patch, product);
  if (!manager.begin_operation_if_idle(product, patch_state::ProductStatus::CheckingForUpdate))
    return manager.snapshot(product);  // the request goes with its handle
  // Placed after the idle test so that a request which loses the race leaves background work
  // untouched.
  worker.cancel_request(WorkerOperationKind::CheckBackground, product);
  worker.preempt_background();
  // Taken before the task is spawned, so the returned state does not depend on how far the task
  // has got.
  auto snapshot = manager.snapshot(product);
  patch_request::TaskInput input{std::move(request), starter.context, product_id, repair, starter.ensure_dependencies};
  runtime::async::co_spawn(executor, patch_request::run(std::move(input)), boost::asio::detached);
  return snapshot;
}

}  // namespace duskline::api::handlers
