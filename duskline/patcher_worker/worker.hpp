#pragma once
// PatcherWorker: the handle of the one task that runs patcher commands, one
// at a time. Every clone refers to the same worker; the task ends when the
// last clone is gone. Submissions never wait: a busy worker refuses at once
// with "patcher is busy", and waiting is the submitter's business.
//
// Shared parts (all thread-safe; lock order where nested: request map, then
// current-operation slot, then request-lifecycle slot; no lock is held
// across a wait):
//   busy flag           claimed by enqueue, cleared by the command guard
//   current operation   the operation queued or running
//   request lifecycle   the token of the command running right now
//   request map         requests registered by submitters (request.hpp)
//   idle signal         woken (all waiters) each time a command completes

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "duskline/patcher_worker/command.hpp"
#include "duskline/patcher_worker/operation.hpp"
#include "runtime/async/channel.hpp"
#include "runtime/async/notify.hpp"
#include "runtime/log.hpp"

namespace duskline::patcher_worker {

inline constexpr std::string_view kTarget = "duskline::patcher_worker";
inline constexpr std::string_view kRuntimeTarget = "duskline::patcher_worker::runtime";
inline constexpr std::string_view kGuardTarget = "duskline::patcher_worker::command_guard";
inline constexpr std::string_view kRequestTarget = "duskline::patcher_worker::request";

struct WorkerShared {
  std::atomic<bool> busy{false};
  std::mutex current_mutex;
  std::optional<WorkerOperation> current_operation;
  std::mutex lifecycle_mutex;
  std::optional<runtime::CancellationToken> request_lifecycle;
  std::mutex requests_mutex;
  std::unordered_map<WorkerOperation, std::vector<RequestLifecycle>, WorkerOperationHash> requests;
  runtime::async::Notify idle;
};

using CommandChannel = runtime::async::Channel<PatcherCommand>;

// What the worker task owns until it ends: the receiving side of the
// command channel, the patcher and its own reference to the shared parts.
struct WorkerTask {
  CommandChannel::Receiver commands;
  std::shared_ptr<PatcherBackend> patcher;
  std::shared_ptr<WorkerShared> shared;
  runtime::log::Context log_context;  // the span "new" it was created in
};

class RequestHandle;

class PatcherWorker {
 public:
  // Creates the shared parts and spawns the worker task on `executor`
  // (inside the span "new"). Cannot fail.
  static PatcherWorker create(boost::asio::any_io_executor executor, std::shared_ptr<PatcherBackend> patcher);
  // The same without spawning: the caller runs (or drops) the task.
  static std::pair<PatcherWorker, WorkerTask> create_unspawned(std::shared_ptr<PatcherBackend> patcher);

  // Claims the worker and queues the command; never waits. Errors:
  // patcher_busy "patcher is busy" (the command is dropped, nothing
  // changes), or "patcher worker closed" when the task has ended (the
  // claim is undone and idle waiters are woken).
  errors::AgentResult<void> enqueue(const WorkerOperation& operation, PatcherCommand command) const;

  // True when a request of any kind but BackgroundDownload is registered,
  // or the busy flag is set and the current operation is not a
  // BackgroundDownload (an empty slot counts as busy then).
  bool is_busy() const;
  // Cancels the running check's token when the current operation is a
  // Check whose origin matches (none: any Check); the slot is left empty.
  void cancel_running_check(std::optional<WorkerOperationOrigin> origin) const;
  // Cancels every registered BackgroundDownload request and a running
  // BackgroundDownload command; true when it found any.
  bool preempt_background() const;

  // Registers a request for {kind, product}; see request.hpp.
  RequestHandle register_request(WorkerOperationKind kind, const ProductId& product_id) const;
  // Cancels every request registered for the operation and, when it is the
  // current one, the running command's token; true when anything matched.
  bool cancel_request(WorkerOperationKind kind, const ProductId& product_id) const;

  std::optional<WorkerOperation> current_operation() const;
  bool busy_flag() const { return shared_->busy.load(); }
  const std::shared_ptr<WorkerShared>& shared() const { return shared_; }

 private:
  PatcherWorker(CommandChannel::Sender commands, std::shared_ptr<WorkerShared> shared)
      : commands_(std::move(commands)), shared_(std::move(shared)) {}

  CommandChannel::Sender commands_;
  std::shared_ptr<WorkerShared> shared_;
};

// The worker task: receives commands until every sender is gone.
boost::asio::awaitable<void> run(WorkerTask task);

// patcher_busy "patcher is busy", wrapped.
errors::AgentError patcher_busy_error();

}  // namespace duskline::patcher_worker
