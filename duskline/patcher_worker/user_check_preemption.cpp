/*
 * Submits a product check to the patcher worker and waits for the reply on a one-shot channel. A
 * background check gets a single attempt and takes any refusal as its answer. A user check runs in
 * a loop: when background work holds the worker, it cancels that work, pauses and submits again,
 * until the worker accepts, something else refuses it or the wait fails.
 */
#include "duskline/errors/classification.hpp"
#include "duskline/patcher_worker/preemption.hpp"

namespace duskline::patcher_worker {

using errors::AgentError;
using errors::ErrorCode;

namespace {

boost::asio::awaitable<CheckReply> await_check_reply(CheckReplyReceiver receiver) {
  auto reply = co_await receiver.receive();
  // An empty result here means that no reply will come; a check that ran and failed arrives as a
  // reply that itself holds an error.
  if (!reply) co_return std::unexpected(AgentError::message("patcher worker closed"));
  co_return std::move(*reply);
}

}  // namespace

boost::asio::awaitable<CheckReply> submit_user_check(const PatcherWorker& worker, CheckParameters parameters,
                                                     ProductId product_id, WorkerOperationOrigin origin,
                                                     const RequestHandle* request) {
  if (origin == WorkerOperationOrigin::Background) {
    auto [tx, rx] = runtime::async::OneShot<CheckReply>::make();
    errors::AgentResult<void> accepted;
    if (request) {
      accepted = run_unless_cancelled(*request, worker,
                                      CheckCommand{std::move(parameters), request->lifecycle(), std::move(tx)});
    } else {
      accepted = worker.enqueue({WorkerOperationKind::CheckBackground, product_id},
                                CheckCommand{std::move(parameters), std::nullopt, std::move(tx)});
    }
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    co_return co_await await_check_reply(std::move(rx));
  }

  if (!request) co_return std::unexpected(AgentError::message("user check request lifecycle is missing"));
  for (;;) {
    // Each pass needs a new channel and a copy of the parameters, since a refused command is
    // dropped together with its sender.
    auto [tx, rx] = runtime::async::OneShot<CheckReply>::make();
    auto accepted =
        run_unless_cancelled(*request, worker, CheckCommand{parameters, request->lifecycle(), std::move(tx)});
    if (accepted) co_return co_await await_check_reply(std::move(rx));

    auto refusal = std::move(accepted.error());
    const auto current = worker.current_operation();
    bool wait = false;
    if (current && current->kind == WorkerOperationKind::CheckBackground) {
      // Tested before the cancel, so that a request that is itself cancelled doesn't stop a
      // background check for nothing.
      if (request->is_cancelled()) co_return std::unexpected(request_paused_error());
      worker.cancel_running_check(WorkerOperationOrigin::Background);
      wait = true;
    } else {
      const bool preempted = worker.preempt_background();
      const auto now = worker.current_operation();
      // preempt_background takes the running token out, so on a later pass it can return false
      // while the download is still winding down; the fresh look at the slot keeps this loop
      // waiting then.
      if (preempted || (now && now->kind == WorkerOperationKind::BackgroundDownload)) {
        if (request->is_cancelled()) co_return std::unexpected(request_paused_error());
        wait = true;
      } else if (!current && errors::error_code_for(refusal) == ErrorCode::PatcherBusy) {
        wait = true;  // the worker finished between the refusal and the look
      }
    }
    if (!wait) co_return std::unexpected(std::move(refusal));
    if (auto waited = co_await wait_with_deadline(kPreemptionPoll, *request); !waited)
      co_return std::unexpected(std::move(waited.error()));
  }
}

}  // namespace duskline::patcher_worker
