/*
 * Serves reads and updates of a product's settings. Both update routes share one coroutine and
 * differ just in the SettingsUpdate value they pass; reads and updates end in the same conversion
 * of an operation's result to an answer.
 */
#include "duskline/api/handlers/settings.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/api/query_string.hpp"
#include "duskline/operations/settings/settings.hpp"

namespace duskline::api::handlers {

namespace {

using operations::settings::SettingsUpdate;

ApiResponse answer(errors::AgentResult<std::string> body) {
  if (!body) return into_response(log_api_error(std::move(body.error())));
  return ApiResponse{200, {{"Content-Type", "application/json"}}, std::move(*body), {}};
}

boost::asio::awaitable<ApiResponse> update(RouteCall call, operations::OperationContext context, SettingsUpdate kind) {
  auto request = co_await read_json_body<operations::settings::UpdateSettingsRequest>(call);
  // A rejected body is already a complete answer, so it is returned as it stands and the operation
  // never runs.
  if (!request) co_return std::move(request.error());
  co_return answer(co_await operations::settings::update_settings(std::move(context), *call.product_id, std::move(*request), kind));
}

}  // namespace

boost::asio::awaitable<ApiResponse> get_settings(RouteCall call, operations::OperationContext context) {
  auto file = query_value(call.request.target, "file");
  // An absent `file` is no error and is passed on as an empty optional; a repeated one ends here.
  if (!file) co_return plain_text(400, "Failed to deserialize query string: " + file.error());
  co_return answer(co_await operations::settings::get_settings(std::move(context), *call.product_id, std::move(*file)));
}

boost::asio::awaitable<ApiResponse> patch_settings(RouteCall call, operations::OperationContext context) {
  // Not a coroutine itself: it hands back update's awaitable, and call and context live on in
  // update's frame as by-value parameters.
  return update(call, std::move(context), SettingsUpdate::Merge);
}

boost::asio::awaitable<ApiResponse> put_settings(RouteCall call, operations::OperationContext context) {
  return update(call, std::move(context), SettingsUpdate::Replace);
}

}  // namespace duskline::api::handlers
