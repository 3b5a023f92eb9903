/*
 * Runs the cache wipe as a maintenance operation, handing it a callback that tells whether the
 * game runs. State and pool are copied out first because the context is moved into the operation,
 * and the callback needs both while it runs.
 */
#include "duskline/api/handlers/clear_cache.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/game_launcher/running_game.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> clear_cache(RouteCall call, operations::OperationContext context) {
  auto state = context.state;
  auto* pool = context.pool;
  auto cleared = co_await operations::maintenance::clear_cache(std::move(context), *call.product_id, [state, pool](runtime::Uuid id) {
    return game_launcher::is_game_running(state, *pool, id);
  });
  if (!cleared) co_return into_response(log_api_error(std::move(cleared.error())));
  co_return ApiResponse{200, {{"Content-Type", "application/json"}}, R"({"success":true})", {}};
}

}  // namespace duskline::api::handlers
