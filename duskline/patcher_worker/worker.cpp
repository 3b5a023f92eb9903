/*
 * Hands commands to a single worker task and cancels what it is doing. The busy flag is the gate:
 * the caller that flips it fills the operation slot and sends the command, and others are refused
 * until the flag is cleared. Cancelling goes through tokens in the shared state, either registered
 * per request or stored for the running command; it signals them and returns without waiting for
 * the work to stop.
 */
#include "duskline/patcher_worker/worker.hpp"

#include <boost/asio/detached.hpp>

#include "duskline/patcher_worker/request.hpp"
#include "runtime/async/task.hpp"

namespace duskline::patcher_worker {

namespace log = runtime::log;
using errors::AgentError;
using errors::CodedError;
using errors::ErrorCode;

AgentError patcher_busy_error() { return CodedError{ErrorCode::PatcherBusy, "patcher is busy", {}}.into_error(); }

std::pair<PatcherWorker, WorkerTask> PatcherWorker::create_unspawned(std::shared_ptr<PatcherBackend> patcher) {
  log::Span span(log::Level::Info, kTarget, "new");
  // One place is enough, because the busy flag lets in one command at a time.
  auto [sender, receiver] = CommandChannel::make(1);
  auto shared = std::make_shared<WorkerShared>();
  // The task copies `shared` before the handle takes it by move, and the log context is read while
  // the span is still open.
  WorkerTask task{std::move(receiver), std::move(patcher), shared, log::current()};
  return {PatcherWorker(std::move(sender), std::move(shared)), std::move(task)};
}

PatcherWorker PatcherWorker::create(boost::asio::any_io_executor executor, std::shared_ptr<PatcherBackend> patcher) {
  auto [worker, task] = create_unspawned(std::move(patcher));
  runtime::async::co_spawn(executor, run(std::move(task)), boost::asio::detached);
  // A structured binding isn't moved implicitly on return, so the move is spelled out.
  return std::move(worker);
}

errors::AgentResult<void> PatcherWorker::enqueue(const WorkerOperation& operation, PatcherCommand command) const {
  log::Span span(log::Level::Info, kTarget, "enqueue", {log::Field("product_id", product_id_text(operation.product_id))});
  auto& s = *shared_;
  if (s.busy.exchange(true)) return std::unexpected(patcher_busy_error());  // the command drops here
  {
    // The slot is filled before the send because the task may receive the command at once and even
    // finish it; a write after the send could leave a finished operation in the slot.
    std::lock_guard lock(s.current_mutex);
    s.current_operation = operation;
  }
  const auto sent = commands_.try_send(std::move(command));
  if (sent == runtime::async::TrySend::Sent) {
    log::debug(kTarget, "queued patcher command", {log::Field("operation", render(operation))});
    return {};
  }
  {
    // The slot is emptied before the flag is cleared. In the other order a new caller could claim
    // the worker and have its own operation erased here.
    std::lock_guard lock(s.current_mutex);
    s.current_operation.reset();
  }
  s.busy.store(false);
  s.idle.notify_all();
  if (sent == runtime::async::TrySend::Closed) return std::unexpected(AgentError::message("patcher worker closed"));
  return std::unexpected(patcher_busy_error());
}

bool PatcherWorker::is_busy() const {
  auto& s = *shared_;
  {
    std::lock_guard lock(s.requests_mutex);
    for (const auto& [op, _] : s.requests)
      if (op.kind != WorkerOperationKind::BackgroundDownload) return true;
  }
  if (!s.busy.load()) return false;
  std::lock_guard lock(s.current_mutex);
  return !s.current_operation || s.current_operation->kind != WorkerOperationKind::BackgroundDownload;
}

namespace {
// Takes the running command's token out of its slot (under its lock).
std::optional<runtime::CancellationToken> take_lifecycle(WorkerShared& s) {
  std::lock_guard lock(s.lifecycle_mutex);
  return std::exchange(s.request_lifecycle, std::nullopt);
}
}  // namespace

void PatcherWorker::cancel_running_check(std::optional<WorkerOperationOrigin> origin) const {
  auto& s = *shared_;
  std::lock_guard lock(s.current_mutex);
  if (!s.current_operation || !is_check(s.current_operation->kind)) return;
  if (origin && s.current_operation->kind != check_kind(*origin)) return;
  // The operation slot is still locked, so the operation can't change between the tests and the
  // cancel. The token has left its slot afterwards, so a repeated call does nothing until another
  // one is stored.
  if (auto token = take_lifecycle(s)) token->cancel();
}

bool PatcherWorker::preempt_background() const {
  auto& s = *shared_;
  bool found = false;
  std::lock_guard requests(s.requests_mutex);
  for (const auto& [op, lifecycles] : s.requests) {
    if (op.kind != WorkerOperationKind::BackgroundDownload) continue;
    for (const auto& l : lifecycles) l->cancel();
    if (!lifecycles.empty()) found = true;
  }
  std::lock_guard current(s.current_mutex);
  if (s.current_operation && s.current_operation->kind == WorkerOperationKind::BackgroundDownload) {
    // A download whose token was taken earlier isn't counted, so a second call can return false
    // while that download is still the current operation.
    if (auto token = take_lifecycle(s)) {
      token->cancel();
      found = true;
    }
  }
  return found;
}

RequestHandle PatcherWorker::register_request(WorkerOperationKind kind, const ProductId& product_id) const {
  auto lifecycle = std::make_shared<const runtime::CancellationToken>();
  const WorkerOperation op{kind, product_id};
  {
    std::lock_guard lock(shared_->requests_mutex);
    // Two requests for the same kind and product share one list but have a token each;
    // cancel_request signals both.
    shared_->requests[op].push_back(lifecycle);
  }
  return RequestHandle(std::move(lifecycle), shared_, op);
}

bool PatcherWorker::cancel_request(WorkerOperationKind kind, const ProductId& product_id) const {
  auto& s = *shared_;
  const WorkerOperation op{kind, product_id};
  bool found = false;
  std::lock_guard requests(s.requests_mutex);
  // Looked up with find, because indexing would add an empty entry, and is_busy counts a key
  // whatever its list holds.
  if (auto it = s.requests.find(op); it != s.requests.end()) {
    for (const auto& l : it->second) l->cancel();
    found = !it->second.empty();
  }
  std::lock_guard current(s.current_mutex);
  if (s.current_operation == op) {
    if (auto token = take_lifecycle(s)) token->cancel();
    // Counts as found even when the token was already taken, unlike in preempt_background.
    found = true;
  }
  return found;
}

std::optional<WorkerOperation> PatcherWorker::current_operation() const {
  std::lock_guard lock(shared_->current_mutex);
  return shared_->current_operation;
}

}  // namespace duskline::patcher_worker
