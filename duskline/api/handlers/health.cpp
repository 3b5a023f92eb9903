/*
 * Answers a liveness poll with a bare 200, setting no headers.
 */
#include "duskline/api/handlers/health.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> health(RouteCall) { co_return ApiResponse{200, {}, {}, {}}; }

}  // namespace duskline::api::handlers
