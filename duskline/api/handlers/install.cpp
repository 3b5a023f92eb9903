#include "duskline/api/handlers/install.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/api/handlers/operation_guard.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/download_estimate_backfill/backfill.hpp"
#include "duskline/operations/install/install.hpp"
#include "duskline/state/app_state.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> install(RouteCall call, std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                            operations::install_root_policy::PolicyContext policy) {
  auto request = co_await read_json_body<operations::install::InstallRequest>(call);
  if (!request) co_return std::move(request.error());
  const auto product = request->product_id.bytes;
  if (auto idle = ensure_no_operation_in_progress(*state->patch_state, product); !idle)
    co_return into_response(std::move(idle.error()));
  auto installed = co_await operations::install::install(state, pool, std::move(policy), std::move(*request));
  if (!installed) co_return into_response(log_api_error(std::move(installed.error())));
  state->patch_state->mark_estimate_pending(product);
  // The new install is out of date without an estimate until a background
  // check, run once the worker is idle, fills it in.
  download_estimate_backfill::spawn(co_await boost::asio::this_coro::executor,
                                    operations::patch::PatchContext{state, &pool}, request->product_id);
  // Texts the agent did not write itself (folder names) may not be UTF-8:
  // what cannot be written is replaced, so the answer is always whole.
  const std::string body =
      runtime::json::to_json(*installed).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  co_return ApiResponse{200, {{"Content-Type", "application/json"}}, body, {}};
}

}  // namespace duskline::api::handlers
