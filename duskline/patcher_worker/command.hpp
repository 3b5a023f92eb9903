#pragma once
// PatcherCommand: one piece of work for the worker, with the one-shot
// channel its reply goes back on. The parameters are the patcher's own
// request records; errors are the agent's general error values (a
// PatcherError travels unchanged inside them).

#include <memory>
#include <optional>
#include <variant>

#include "duskline/errors/agent_error.hpp"
#include "patcher/patch/operations/patcher.hpp"
#include "runtime/async/oneshot.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::patcher_worker {

using patcher::patch::updater::CheckOutcome;
using patcher::patch::updater::CheckParameters;
using patcher::patch::updater::PatchRequestParameters;

// A request lifecycle: one shared cancellation token. Compared by identity
// (the pointer), so two registrations for the same operation stay apart.
using RequestLifecycle = std::shared_ptr<const runtime::CancellationToken>;

using CheckReply = errors::AgentResult<CheckOutcome>;
using PatchReply = errors::AgentResult<void>;
using CheckReplySender = runtime::async::OneShot<CheckReply>::Sender;
using CheckReplyReceiver = runtime::async::OneShot<CheckReply>::Receiver;
using PatchReplySender = runtime::async::OneShot<PatchReply>::Sender;
using PatchReplyReceiver = runtime::async::OneShot<PatchReply>::Receiver;

struct CheckCommand {
  CheckParameters parameters;
  std::optional<RequestLifecycle> lifecycle;  // none: the worker makes a fresh token
  CheckReplySender reply;
};

struct PatchCommand {
  PatchRequestParameters parameters;
  RequestLifecycle lifecycle;
  PatchReplySender reply;
};

using PatcherCommand = std::variant<CheckCommand, PatchCommand>;

// The two calls the worker makes on the patcher. The agent drives the real
// Patcher through it; tests drive scripted ones.
class PatcherBackend {
 public:
  virtual ~PatcherBackend() = default;
  virtual boost::asio::awaitable<patcher::patch::PatcherResult<CheckOutcome>> check(
      const CheckParameters& parameters, runtime::CancellationToken token) = 0;
  virtual boost::asio::awaitable<patcher::patch::PatcherResult<void>> patch(const PatchRequestParameters& parameters,
                                                                           runtime::CancellationToken token) = 0;
};

}  // namespace duskline::patcher_worker
