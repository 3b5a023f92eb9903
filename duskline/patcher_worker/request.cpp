/*
 * Ties a request's cancellation token to its entry in the shared request map: destruction cancels
 * and unregisters, submission tests the token under the map's lock, and a timed wait ends early
 * when it fires.
 */
#include "duskline/patcher_worker/request.hpp"

#include <algorithm>
#include <random>

namespace duskline::patcher_worker {

using errors::CodedError;
using errors::ErrorCode;

errors::AgentError request_paused_error() {
  return CodedError{ErrorCode::Cancelled, "patcher request was paused", {}}.into_error();
}

RequestHandle::~RequestHandle() {
  if (!lifecycle_) return;  // moved from
  lifecycle_->cancel();
  std::lock_guard lock(shared_->requests_mutex);
  auto it = shared_->requests.find(operation_);
  if (it == shared_->requests.end()) return;
  // Several requests can be registered under one operation. This erases its own lifecycle and
  // drops the key with the last one.
  std::erase(it->second, lifecycle_);
  if (it->second.empty()) shared_->requests.erase(it);
}

errors::AgentResult<void> run_unless_cancelled(const RequestHandle& request, const PatcherWorker& worker,
                                               PatcherCommand command) {
  std::lock_guard lock(request.shared_->requests_mutex);
  if (request.is_cancelled()) return std::unexpected(request_paused_error());
  return worker.enqueue(request.operation(), std::move(command));
}

boost::asio::awaitable<errors::AgentResult<void>> wait_with_deadline(std::chrono::steady_clock::duration duration,
                                                                     const RequestHandle& request) {
  auto token = request.token();
  const bool elapsed = co_await runtime::async::sleep_for(duration, token);
  // The token is tested again because a pause can land just as the timer ends, and it then wins.
  if (!elapsed || token.is_cancelled()) co_return std::unexpected(request_paused_error());
  co_return errors::AgentResult<void>{};
}

}  // namespace duskline::patcher_worker
