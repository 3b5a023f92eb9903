/*
 * Takes a launch request through its refusals, the preparation and the start of the game, and then
 * to one of three endings: the game is marked running and watched, a patch is started in its
 * place, or the error is answered. The hold returned by prepare_launch spans the start, and each
 * ending releases it explicitly once its own outcome is settled.
 */
#include "duskline/api/handlers/launch.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "duskline/api/error_response.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/api/product_state_document.hpp"
#include "duskline/game_launcher/exit_watch.hpp"
#include "duskline/game_launcher/game_process.hpp"
#include "duskline/game_launcher/launch_game.hpp"
#include "duskline/game_launcher/prepare_launch.hpp"
#include "duskline/game_launcher/running_game.hpp"
#include "duskline/state/app_state.hpp"
#include "duskline/state/installs_file.hpp"
#include "runtime/async/task.hpp"
#include "runtime/log.hpp"

namespace duskline::api::handlers {

namespace {

namespace lg = runtime::log;
using errors::CodedError;
using errors::ErrorCode;

struct LaunchRequest {
  std::vector<std::string> extra_args;

  static constexpr std::string_view json_name = "LaunchRequest";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.defaulted("extra_args", s.extra_args);
  }
};

ApiResponse json_answer(unsigned status, std::string body) {
  return ApiResponse{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
}

}  // namespace

boost::asio::awaitable<ApiResponse> launch(RouteCall call, const PatchStarter& starter) {
  auto request = co_await read_json_body<LaunchRequest>(call);
  if (!request) co_return std::move(request.error());
  const auto product_id = *call.product_id;
  const auto& context = starter.context;
  auto& state = context.state;
  auto& pool = *context.pool;
  auto& files = *context.files;

  if (patch_state::is_active(state->patch_state->snapshot(product_id.bytes).state))
    co_return into_response(CodedError{ErrorCode::PatcherBusy, "cannot launch while an operation is in progress", std::nullopt});
  if (co_await game_launcher::is_game_running(state, pool, product_id))
    co_return into_response(CodedError{ErrorCode::PatcherBusy, "game is already running", std::nullopt});
  {
    // Two layers again: a failed read is logged and answered by its own code, while a read that
    // finds no metadata for this product becomes product_not_installed.
    const state::InstallsAccess access{{&pool, &files}, &state->install_files_lock, platform::paths::native_flavour()};
    auto found = co_await state::load_install_metadata(access, state->data_root, product_id);
    if (!found) co_return into_response(log_api_error(std::move(found.error())));
    if (!*found)
      co_return into_response(CodedError{ErrorCode::ProductNotInstalled,
                                         "install metadata missing for product " + product_id.to_string(), std::nullopt});
  }

  // Optional so that it can be filled inside the block below, outlive that block, and be released
  // before the function ends.
  std::optional<state::LaunchHold> hold;
  {
    // The block limits the span to the preparation; the start of the game is outside it.
    lg::Span span(lg::Level::Info, game_launcher::kTarget, "prepare_launch", {lg::Field("product_id", product_id.to_string())});
    hold.emplace(co_await game_launcher::prepare_launch(state, pool, files, product_id));
  }
  auto game = co_await game_launcher::launch_game(state, pool, files, product_id, std::move(request->extra_args));
  if (game) {
    // The product is marked running, though not yet ready, before the hold is released. By the
    // time the hold is gone, other work reading the state finds the running game there.
    state->patch_state->update_in_place(product_id.bytes, [](patch_state::ProductState& s) {
      s.game_running = true;
      s.game_ready = false;
      return true;
    });
    hold.reset();
    // The watcher is detached and takes the game over by move, so it goes on after this handler
    // has answered.
    runtime::async::co_spawn(co_await boost::asio::this_coro::executor,
                             game_launcher::watch_game_exit(state, std::move(*game), product_id), boost::asio::detached);
    co_return json_answer(200, R"({"action":"launched"})");
  }
  // Only this class of launch error leads to a patch; the rest fall through to the error answer.
  // The final false asks for a plain patch, not a repair. The request is spawned before the hold
  // is released, and the snapshot it returns is the state put in the answer.
  if (game_launcher::is_game_launch_error(game.error())) {
    const auto snapshot = spawn_patch_request(co_await boost::asio::this_coro::executor, starter, product_id, false);
    hold.reset();
    co_return json_answer(202, R"({"action":"patch_started","patch_state":)" + product_state_json(snapshot) + "}");
  }
  auto answer = log_api_error(std::move(game.error()));
  hold.reset();
  co_return into_response(std::move(answer));
}

}  // namespace duskline::api::handlers
