/*
 * Submits patch commands to the worker and waits for background work to get out of the way. A
 * submission hands over a command with a one-shot sender and then awaits the reply on the
 * receiver. The foreground path repeats this, cancelling or preempting what holds the worker and
 * pausing between attempts, until the command is accepted or the refusal is final.
 */
#include "duskline/patcher_worker/preemption.hpp"

#include "duskline/errors/classification.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace duskline::patcher_worker {

using errors::AgentError;

namespace {

boost::asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<PatchReply> send_command(const PatcherWorker& worker, PatchRequestParameters parameters,
                                                const RequestHandle& request) {
  auto [tx, rx] = runtime::async::OneShot<PatchReply>::make();
  auto accepted = run_unless_cancelled(request, worker, PatchCommand{std::move(parameters), request.lifecycle(), std::move(tx)});
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  auto reply = co_await rx.receive();
  if (!reply) co_return std::unexpected(AgentError::message("patcher worker closed"));
  co_return std::move(*reply);
}

boost::asio::awaitable<PatchReply> patch_with_request(const PatcherWorker& worker, const RequestHandle& request,
                                                      const PatchRequestParameters& parameters) {
  for (;;) {
    // Each attempt needs a new channel because the sender is moved into the command. The
    // parameters are copied, not moved, so that a later attempt still has them.
    auto [tx, rx] = runtime::async::OneShot<PatchReply>::make();
    auto accepted = run_unless_cancelled(request, worker, PatchCommand{parameters, request.lifecycle(), std::move(tx)});
    if (accepted) {
      auto reply = co_await rx.receive();
      if (!reply) co_return std::unexpected(AgentError::message("patcher worker closed"));
      co_return std::move(*reply);
    }
    auto refusal = std::move(accepted.error());
    // Checked before anything is preempted, so a paused request does not push other work aside.
    if (request.is_cancelled()) co_return std::unexpected(request_paused_error());
    const auto current = worker.current_operation();
    bool wait = false;
    if (current && (current->kind == WorkerOperationKind::CheckBackground ||
                    current->kind == WorkerOperationKind::CheckUserRequest)) {
      // A running check, the player's own included, gives way to the patch.
      worker.cancel_running_check(std::nullopt);
      wait = true;
    } else if (worker.preempt_background()) {
      // The operation is read again here because current was taken before the preemption call and
      // may be out of date.
      wait = true;
    } else if (const auto now = worker.current_operation(); now && now->kind == WorkerOperationKind::BackgroundDownload) {
      wait = true;
    } else if (!current && errors::error_code_for(refusal) == errors::ErrorCode::PatcherBusy) {
      // complete_command empties the operation slot before it clears the busy flag, so a
      // submission in that gap is refused as busy with no operation to see.
      wait = true;  // the worker was between two commands
    }
    if (!wait) co_return std::unexpected(std::move(refusal));
    if (auto waited = co_await wait_with_deadline(kPreemptionPoll, request); !waited)
      co_return std::unexpected(std::move(waited.error()));
  }
}

boost::asio::awaitable<void> preempt_and_wait(const PatcherWorker& worker) {
  for (;;) {
    const bool preempted = worker.preempt_background();
    const auto current = worker.current_operation();
    if (!preempted && !(current && current->kind == WorkerOperationKind::BackgroundDownload)) co_return;
    co_await pause_for(kPreemptionPoll);
  }
}

boost::asio::awaitable<void> wait_until_idle(const PatcherWorker& worker) {
  for (;;) {
    // Registered before the flag is read: complete_command clears the flag and then notifies, so a
    // wake-up between the check and the wait is not lost. The loop checks again, since another
    // command may have claimed the worker.
    auto waiter = worker.shared()->idle.register_waiter();
    if (!worker.busy_flag()) co_return;
    co_await waiter.wait();
  }
}

}  // namespace duskline::patcher_worker
