#pragma once
// The foreground patch routes of one product:
//   PUT    /v1/patch/{product_id}        starts (or resumes) a patch, or a
//          repair with {"repair":true}; 202 with the state. An active
//          product is answered its state and nothing starts; a running
//          game is patcher_busy "cannot patch while the game is running".
//          Without a content-type there is no body.
//   DELETE /v1/patch/{product_id}        pauses the foreground operation:
//          canceling until the cancelled request stops (paused at once
//          when nothing was there to cancel); patcher_busy "cannot pause
//          while runtime dependencies are installing" while they install.
//   GET    /v1/patch/{product_id}/state  seeds the product when it is new
//          to the agent, marks a game found running, answers the state.

#include "duskline/api/handlers/spawn_patch_request.hpp"
#include "duskline/api/route_table.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> start_patch(RouteCall call, const PatchStarter& starter);
boost::asio::awaitable<ApiResponse> cancel_patch(RouteCall call, const PatchStarter& starter);
boost::asio::awaitable<ApiResponse> patch_state(RouteCall call, const PatchStarter& starter);

}  // namespace duskline::api::handlers
