#pragma once
// Requests: a piece of work somebody wants the worker to do for a product,
// with its request lifecycle (a cancellation token). A pause cancels the
// token, and takes effect wherever the request is: during its preparation
// (prepare), before submission (run_unless_cancelled), while queued (the
// worker's activation) and inside the running patcher.

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "duskline/patcher_worker/log_scope.hpp"
#include "duskline/patcher_worker/worker.hpp"
#include "runtime/async/race.hpp"

namespace duskline::patcher_worker {

// Owned by the request's task. Releasing it (destruction) cancels its token
// and removes it from the request map; a command of this request still
// queued or running is cancelled with it.
class RequestHandle {
 public:
  RequestHandle(RequestLifecycle lifecycle, std::shared_ptr<WorkerShared> shared, WorkerOperation operation)
      : lifecycle_(std::move(lifecycle)),
        shared_(std::move(shared)),
        operation_(operation),
        log_context_(runtime::log::current()) {}
  RequestHandle(RequestHandle&& other) noexcept = default;
  RequestHandle& operator=(RequestHandle&&) = delete;
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle();

  const RequestLifecycle& lifecycle() const { return lifecycle_; }
  const runtime::CancellationToken& token() const { return *lifecycle_; }
  const WorkerOperation& operation() const { return operation_; }
  bool is_cancelled() const { return lifecycle_->is_cancelled(); }
  // Where the request was registered: its events nest there, whichever
  // thread its coroutines resume on.
  const runtime::log::Context& log_context() const { return log_context_; }

 private:
  friend errors::AgentResult<void> run_unless_cancelled(const RequestHandle&, const PatcherWorker&, PatcherCommand);
  RequestLifecycle lifecycle_;
  std::shared_ptr<WorkerShared> shared_;
  WorkerOperation operation_;
  runtime::log::Context log_context_;
};

// cancelled "patcher request was paused", wrapped.
errors::AgentError request_paused_error();

// Submits the command unless the request is paused; the pause test and
// enqueue happen under the request-map lock, so a pause either stops the
// submission or finds the operation current.
errors::AgentResult<void> run_unless_cancelled(const RequestHandle& request, const PatcherWorker& worker,
                                               PatcherCommand command);

// Runs a preparation raced against the request's token, the token first:
// a paused request never starts it; a pause while it runs cancels its
// child token, waits for it to drain, logs DEBUG "cancelled request
// preparation" and gives request_paused_error. The preparation's own value
// or error passes through unchanged.
// `preparation` is called with the child token and returns an
// awaitable<AgentResult<T>>.
template <class F>
boost::asio::awaitable<runtime::async::RaceValue<F>> prepare(const RequestHandle& request, F preparation) {
  auto token = request.token();
  auto raced = co_await runtime::async::race_cancellation(token, std::move(preparation));
  if (!raced) {
    debug_in(request.log_context(), kRequestTarget, "cancelled request preparation");
    co_return std::unexpected(request_paused_error());
  }
  co_return std::move(*raced);
}

// Waits `duration` or until the request is paused (request_paused_error).
boost::asio::awaitable<errors::AgentResult<void>> wait_with_deadline(std::chrono::steady_clock::duration duration,
                                                                     const RequestHandle& request);

}  // namespace duskline::patcher_worker
