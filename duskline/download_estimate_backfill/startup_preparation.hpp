#pragma once
// The start-up check preparation: while the seed asks the registry for a
// product's manifest state, the parameters of the check that may confirm
// it are prepared in a task of their own. The preparation belongs to the
// product's state generation and the registry token of its start; a change
// of either (an install or module change, a new token) makes it invalid,
// and its work is dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/patcher_worker/request.hpp"
#include "patcher/patch/operations/request.hpp"
#include "runtime/async/completion.hpp"

namespace duskline::download_estimate_backfill::startup_preparation {

inline constexpr std::string_view kTarget = "duskline::download_estimate_backfill::startup_preparation";

using PreparedCheck = errors::AgentResult<patcher::patch::updater::CheckParameters>;

struct StartupPreparation {
  runtime::Uuid product_id;
  std::uint64_t generation = 0;
  std::string registry_token;
  // The Check(Background) request the preparation runs under; the check
  // that uses its result runs under it too.
  std::shared_ptr<patcher_worker::RequestHandle> request;
  std::shared_ptr<runtime::async::Completion<PreparedCheck>> result;

  // Ends the preparation at its next suspension point.
  void abort() const {
    if (request) request->token().cancel();
  }
};

// Reads the generation and the token, registers the request and spawns the
// preparation on `executor`.
StartupPreparation start(boost::asio::any_io_executor executor, operations::patch::PatchContext context, runtime::Uuid product_id);

// The prepared parameters; none when the preparation is no longer valid
// (before or after its task; the task is then aborted); its error when it
// failed.
boost::asio::awaitable<errors::AgentResult<std::optional<patcher::patch::updater::CheckParameters>>> finish(
    operations::patch::PatchContext context, const StartupPreparation& preparation);

}  // namespace duskline::download_estimate_backfill::startup_preparation
