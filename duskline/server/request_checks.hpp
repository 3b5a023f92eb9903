#pragma once
// The checks every request to the loopback API passes before anything else
// runs: the Host header must name the listener itself (127.0.0.1:<port> or
// localhost:<port>), which defeats DNS rebinding; and the request must carry
// the launcher's token, as "Authorization: Bearer <token>" on plain requests
// and as one of the offered subprotocols on a WebSocket upgrade (browsers
// cannot set headers there). Tokens are compared in constant time. A request
// with more than one Host header is refused outright: which one a proxy or
// the browser meant cannot be known.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duskline::server {

struct RequestFacts {
  std::optional<std::string_view> host;
  std::optional<std::string_view> authorization;
  bool websocket_upgrade = false;
  std::optional<std::string_view> websocket_protocol;  // Sec-WebSocket-Protocol
  std::size_t host_count = 1;                          // Host headers in the request
};

struct Rejection {
  unsigned status;   // 400, 421 or 401
  std::string body;  // the API's error object {"code","detail"}
};

std::optional<Rejection> check_request(const RequestFacts& request, std::string_view token, std::uint16_t port);

// The Host header names this server: 127.0.0.1:<port> or localhost:<port>.
bool host_allowed(std::optional<std::string_view> host, std::uint16_t port);

// Equal length and bytes, in time that depends on the lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace duskline::server
