#include "duskline/api/handlers/set_registry_token.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/state/app_state.hpp"
#include "runtime/ascii.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> set_registry_token(RouteCall call, const std::shared_ptr<state::AppState>& state) {
  auto request = co_await read_json_body<AuthRequest>(call);
  if (!request) co_return std::move(request.error());
  const std::string token(runtime::ascii::trim(request->registry_token));
  if (token.empty())
    co_return into_response(
        errors::CodedError{errors::ErrorCode::InvalidRequest, "registry_token must not be empty", std::nullopt});
  // Under the slot's write lock: a registry call sees the old token with
  // what it cached, or the new one with nothing fetched under the old.
  state->registry_token->replace(token, [&state] { state->registry->invalidate_all(); });
  co_return ApiResponse{200, {{"Content-Type", "application/json"}}, R"({"success":true})", {}};
}

}  // namespace duskline::api::handlers
