/*
 * Starts, cancels and reports a product's patch, with successful answers built from a state
 * snapshot. Cancelling goes through the state manager first, and its verdict decides whether the
 * worker is told at all. Reporting awaits the startup seed and the running-game check before it
 * takes its snapshot.
 */
#include "duskline/api/handlers/patch.hpp"

#include <boost/asio/this_coro.hpp>

#include "duskline/api/error_response.hpp"
#include "duskline/api/handlers/product_state_response.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/game_launcher/running_game.hpp"
#include "duskline/startup_seed/startup_seed.hpp"

namespace duskline::api::handlers {

namespace {

using errors::CodedError;
using errors::ErrorCode;
using patch_state::CancellationStart;
using patch_state::ProductStatus;
using patcher_worker::WorkerOperationKind;

struct StartPatchRequest {
  bool repair = false;

  static constexpr std::string_view json_name = "StartPatchRequest";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.defaulted("repair", s.repair);
  }
};

}  // namespace

boost::asio::awaitable<ApiResponse> start_patch(RouteCall call, const PatchStarter& starter) {
  bool repair = false;
  // The body is optional, and the content-type header decides: without it no body is read and
  // repair stays false.
  if (call.request.header("content-type")) {
    auto body = co_await read_json_body<StartPatchRequest>(call);
    if (!body) co_return std::move(body.error());
    repair = body->repair;
  }
  const auto product_id = *call.product_id;
  auto& state = starter.context.state;
  auto current = state->patch_state->snapshot(product_id.bytes);
  // A start during an active operation is not refused. It gets 202 with the current state, spawns
  // nothing, and its repair flag has no effect.
  if (patch_state::is_active(current.state)) {
    auto answer = product_state_response(current);
    answer.status = 202;
    co_return answer;
  }
  if (co_await game_launcher::is_game_running(state, *starter.context.pool, product_id))
    co_return into_response(CodedError{ErrorCode::PatcherBusy, "cannot patch while the game is running", std::nullopt});
  const auto executor = co_await boost::asio::this_coro::executor;
  auto answer = product_state_response(spawn_patch_request(executor, starter, product_id, repair));
  answer.status = 202;
  co_return answer;
}

boost::asio::awaitable<ApiResponse> cancel_patch(RouteCall call, const PatchStarter& starter) {
  const auto product = call.product_id->bytes;
  auto& state = *starter.context.state;
  auto& manager = *state.patch_state;
  switch (manager.begin_patch_cancellation(product)) {
    // Nothing to cancel is not an error; the current state is answered as it is.
    case CancellationStart::NotActive:
      break;
    case CancellationStart::DependenciesInstalling:
      co_return into_response(
          CodedError{ErrorCode::PatcherBusy, "cannot pause while runtime dependencies are installing", std::nullopt});
    case CancellationStart::Canceling: {
      const auto& worker = state.patcher_worker;
      // Both results are stored before they are tested so that both cancellations are requested.
      // Written as one || expression, the patch would not be asked once the check had said yes.
      const bool user_check = worker.cancel_request(WorkerOperationKind::CheckUserRequest, product);
      const bool patch = worker.cancel_request(WorkerOperationKind::Patch, product);
      worker.cancel_request(WorkerOperationKind::CheckBackground, product);
      // With neither a user check nor a patch to cancel, neither is left to finish the
      // cancellation, so Paused is set here. Otherwise that is left to the operation, as the check
      // handler does after its await. The background check's result does not count.
      if (!user_check && !patch) manager.set_status(product, ProductStatus::Paused);
      break;
    }
  }
  co_return product_state_response(manager.snapshot(product));
}

boost::asio::awaitable<ApiResponse> patch_state(RouteCall call, const PatchStarter& starter) {
  const auto product_id = *call.product_id;
  co_await startup_seed::run(starter.context, product_id);
  // The result is dropped, but the call is awaited before the snapshot so that anything it records
  // shows in the answer.
  co_await game_launcher::is_game_running(starter.context.state, *starter.context.pool, product_id);
  co_return product_state_response(starter.context.state->patch_state->snapshot(product_id.bytes));
}

}  // namespace duskline::api::handlers
