#pragma once
// POST /v1/launch/{product_id} {"extra_args":[...]}: starts the product's
// game. Refused (patcher_busy) while an operation of the product is active
// or the game runs; product_not_installed without install metadata. Then the
// launch preparation (hold, preemption, mount gate) and the start: 200
// {"action":"launched"}, the product marked running and its exit watched.
// An executable that is missing or not a file starts a patch instead: 202
// {"action":"patch_started","patch_state":{...}}. Any other failure is
// answered by its error code.

#include "duskline/api/handlers/spawn_patch_request.hpp"
#include "duskline/api/route_table.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> launch(RouteCall call, const PatchStarter& starter);

}  // namespace duskline::api::handlers
