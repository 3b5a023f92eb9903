#pragma once
// GET /v1/patch/{product_id}/state/ws: a WebSocket that pushes the product
// state document of one product, first when it opens (after the product has
// been seeded and checked for a running game), then after every publication
// of the product's state, and checks every 5 seconds whether the game was
// started or has ended outside the launcher.
//
// The agent sends text frames only. What the client sends is read and
// dropped, so pings are answered, a close frame is answered and ends the
// socket, and a client that went away ends it at once (not at the next
// frame); a message above 64 KiB ends it too. A send that fails drops the
// connection without a close frame.
//
// The 101 answer names the offered subprotocol that carried the launcher's
// token (a browser refuses a handshake whose offered protocols get none
// back); no extension is accepted.

#include "duskline/api/handlers/spawn_patch_request.hpp"
#include "duskline/api/route_table.hpp"

namespace duskline::api::ws {

inline constexpr std::size_t kMaxIncomingMessage = 64 * 1024;

boost::asio::awaitable<ApiResponse> state_ws(RouteCall call, const handlers::PatchStarter& starter);

// The refusal of a request that is no WebSocket upgrade, or none.
std::optional<ApiResponse> upgrade_refusal(const ApiRequest& request);

}  // namespace duskline::api::ws
