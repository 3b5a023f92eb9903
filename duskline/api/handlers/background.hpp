#pragma once
// The background download routes of one product, both answering 200 with
// the product's state:
//   DELETE /v1/patch/{product_id}/background  pauses them (until resumed
//          or the agent restarts)
//   PUT    /v1/patch/{product_id}/background  resumes them

#include <memory>

#include "duskline/api/route_table.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> pause_background(RouteCall call, std::shared_ptr<state::AppState> state);
boost::asio::awaitable<ApiResponse> resume_background(RouteCall call, std::shared_ptr<state::AppState> state);

}  // namespace duskline::api::handlers
