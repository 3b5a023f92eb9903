#pragma once
// GET /v1/health: 200 with an empty body at once. It takes no lock and reads
// no state: the launcher polls it while it starts the agent.

#include "duskline/api/route_table.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> health(RouteCall call);

}  // namespace duskline::api::handlers
