#pragma once
// POST /v1/auth {"registry_token"}: hands the agent the registry bearer token
// the signed-in web interface holds. The token is trimmed; an empty one is
// refused (invalid_request) and changes nothing. The same token again changes
// nothing; a new one is swapped in under the slot's write lock together with
// forgetting everything the registry answered for the old one, so a registry
// call sees either the old token with its answers or the new one with none.
// Answers {"success":true}.

#include <memory>
#include <string>

#include "duskline/api/route_table.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::api::handlers {

struct AuthRequest {
  std::string registry_token;
  static constexpr std::string_view json_name = "AuthRequest";
  template <class V, class S>
  static void json_fields(V& v, S& self) {
    v.required("registry_token", self.registry_token);
  }
};

boost::asio::awaitable<ApiResponse> set_registry_token(RouteCall call, const std::shared_ptr<state::AppState>& state);

}  // namespace duskline::api::handlers
