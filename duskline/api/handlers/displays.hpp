#pragma once
// GET /v1/displays: the display enumeration on the blocking pool, answered as
// its JSON; 500 internal_error "no primary display found" when there is no
// primary adapter (on Linux: no X display opens). Reads no agent state.

#include "duskline/api/route_table.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> displays(RouteCall call, runtime::BlockingPool& pool);

}  // namespace duskline::api::handlers
