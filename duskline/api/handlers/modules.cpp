/*
 * Applies a change to a product's module selection, with the change argument telling add, remove
 * and replace apart. The order is guard, update, marking the estimate as pending, then spawning
 * the backfill. A refused or failed change returns before the last two steps, so no new estimate
 * is asked for.
 */
#include "duskline/api/handlers/modules.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/api/handlers/operation_guard.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/download_estimate_backfill/backfill.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> update_modules(RouteCall call, operations::OperationContext context,
                                                   operations::modules::ModuleSelectionChange change) {
  auto request = co_await read_json_body<operations::modules::ModuleUpdateRequest>(call);
  if (!request) co_return std::move(request.error());
  // What is needed after the update is copied out here, since both the context and the request are
  // moved into it.
  const auto product = request->product_id.bytes;
  const auto request_product = request->product_id;
  const auto state = context.state;
  const operations::patch::PatchContext patch_context{context.state, context.pool, context.fs};
  if (auto idle = ensure_no_operation_in_progress(*state->patch_state, product); !idle)
    co_return into_response(std::move(idle.error()));
  auto updated = co_await operations::modules::update_selection(std::move(context), std::move(*request), change);
  if (!updated) co_return into_response(log_api_error(std::move(updated.error())));
  state->patch_state->mark_estimate_pending(product);
  download_estimate_backfill::spawn(co_await boost::asio::this_coro::executor, patch_context, request_product);
  // The replace handler substitutes bytes that are not valid UTF-8; with the default handler dump
  // would throw on them.
  const std::string body =
      runtime::json::to_json(*updated).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  co_return ApiResponse{200, {{"Content-Type", "application/json"}}, body, {}};
}

}  // namespace duskline::api::handlers
