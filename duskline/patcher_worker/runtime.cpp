// The worker task: run (the loop), dispatch (one command), the check and
// patch steps and the activation of a command's request lifecycle.
#include <boost/asio/co_spawn.hpp>

#include "duskline/patcher_worker/command_guard.hpp"
#include "duskline/patcher_worker/log_scope.hpp"
#include "duskline/patcher_worker/worker.hpp"
#include "runtime/overloaded.hpp"

namespace duskline::patcher_worker {

namespace log = runtime::log;
using errors::AgentError;
using errors::CodedError;
using errors::ErrorCode;

namespace {

// The targets for the patcher's own spans, kept apart from kRuntimeTarget, under which the worker
// logs.
constexpr std::string_view kPatcherCheckTarget = "patcher::patch::patcher::check";
constexpr std::string_view kPatcherPatchTarget = "patcher::patch::patcher";

// Stores the command's token as the running one; a token already cancelled
// (the request was paused while queued) stops the command here. The token
// stays in the slot either way: the guard empties it.
errors::AgentResult<void> activate_request_lifecycle(WorkerShared& s, const runtime::CancellationToken& token) {
  {
    std::lock_guard lock(s.lifecycle_mutex);
    // The store comes before the cancelled test below. A cancel that looks in the slot afterwards
    // finds this token, and one that came earlier is caught by the test, so no pause falls between
    // the two.
    s.request_lifecycle = token;
  }
  if (token.is_cancelled())
    return std::unexpected(
        CodedError{ErrorCode::Cancelled, "patcher request was paused before execution", {}}.into_error());
  return {};
}

// Runs one check and returns its result as the reply. A refused activation and a patcher error
// both come back as values, so dispatch completes the command in the same way for each.
boost::asio::awaitable<CheckReply> check_step(WorkerTask& task, const CheckCommand& command,
                                              const log::Context& dispatch_context) {
  const auto context = span_context(dispatch_context, kRuntimeTarget, "check");
  // A check may come without a lifecycle. It then gets a fresh token, which can be cancelled
  // through the slot once activation has stored it.
  const runtime::CancellationToken token = command.lifecycle ? **command.lifecycle : runtime::CancellationToken();
  if (auto active = activate_request_lifecycle(*task.shared, token); !active)
    co_return std::unexpected(std::move(active.error()));
  // The patcher's span, for the events the worker logs around the call.
  (void)span_context(context, kPatcherCheckTarget, "Patcher::Check", {log::Field("category", "cpu", log::FieldKind::Text)});
  auto outcome = co_await task.patcher->check(command.parameters, token);
  if (!outcome) co_return std::unexpected(AgentError(std::move(outcome.error())));
  co_return std::move(*outcome);
}

boost::asio::awaitable<PatchReply> patch_step(WorkerTask& task, const PatchCommand& command,
                                              const log::Context& dispatch_context) {
  const auto context = span_context(dispatch_context, kRuntimeTarget, "patch");
  // A patch carries its lifecycle unconditionally, so there is no fresh token to fall back on and
  // the pointer must not be null.
  const runtime::CancellationToken token = *command.lifecycle;
  if (auto active = activate_request_lifecycle(*task.shared, token); !active)
    co_return std::unexpected(std::move(active.error()));
  (void)span_context(context, kPatcherPatchTarget, "Patcher::Patch", {log::Field("category", "cpu", log::FieldKind::Text)});
  auto done = co_await task.patcher->patch(command.parameters, token);
  if (!done) co_return std::unexpected(AgentError(std::move(done.error())));
  co_return PatchReply{};
}

// Copies the slot into text under its lock, which is released again before the caller logs the
// result.
std::string render_slot(WorkerShared& s) {
  std::lock_guard lock(s.current_mutex);
  return s.current_operation ? "Some(" + render(*s.current_operation) + ")" : "None";
}

// Runs one command to its end. The steps only return a result; the reply sender goes to
// complete_command together with it, once the step has finished, so nothing is sent while the
// patcher is still at work.
boost::asio::awaitable<void> dispatch(WorkerTask& task, PatcherCommand command, const log::Context& run_context) {
  const auto context = span_context(run_context, kRuntimeTarget, "dispatch");
  debug_in(context, kRuntimeTarget, "dispatching patcher command", {log::Field("operation", render_slot(*task.shared))});
  if (auto* check = std::get_if<CheckCommand>(&command)) {
    auto reply = co_await check_step(task, *check, context);
    complete_command<CheckReply>(*task.shared, context, std::move(check->reply), std::move(reply));
  } else {
    auto& patch = std::get<PatchCommand>(command);
    auto reply = co_await patch_step(task, patch, context);
    complete_command<PatchReply>(*task.shared, context, std::move(patch.reply), std::move(reply));
  }
}

}  // namespace

// Takes one command at a time, so later ones stay queued while dispatch is awaited. The task is
// held by value: the coroutine's frame keeps the patcher and the shared state alive for as long as
// the loop runs.
boost::asio::awaitable<void> run(WorkerTask task) {
  const auto context = span_context(task.log_context, kRuntimeTarget, "run");
  for (;;) {
    auto command = co_await task.commands.recv();
    // An empty receive means that no more commands can come, as when the last worker handle is
    // gone.
    if (!command) {
      debug_in(context, kRuntimeTarget, "patcher worker stopped");
      co_return;
    }
    co_await dispatch(task, std::move(*command), context);
  }
}

}  // namespace duskline::patcher_worker
