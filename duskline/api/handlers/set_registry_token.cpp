#include "duskline/api/handlers/set_registry_token.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/state/app_state.hpp"

namespace duskline::api::handlers {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

boost::asio::awaitable<ApiResponse> set_registry_token(RouteCall call, const std::shared_ptr<state::AppState>& state) {
  auto request = co_await read_json_body<AuthRequest>(call);
  if (!request) co_return std::move(request.error());
  const std::string token(trim(request->registry_token));
  if (token.empty())
    co_return into_response(
        errors::CodedError{errors::ErrorCode::InvalidRequest, "registry_token must not be empty", std::nullopt});
  state->registry_token->replace(token, [] {
    // Nothing the registry answers is kept yet; its caches are emptied here
    // once they exist.
  });
  co_return ApiResponse{200, {{"Content-Type", "application/json"}}, R"({"success":true})", {}};
}

}  // namespace duskline::api::handlers
