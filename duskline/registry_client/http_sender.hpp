#pragma once
// The registry client's view of HTTP: the agent's one sender
// (duskline/http/), one request in, one whole response out. Layers (retry,
// rejected token) wrap a sender and are senders themselves.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "duskline/http/sender.hpp"

namespace duskline::registry_client {

using Headers = http::Headers;
using HttpRequest = http::Request;
using HttpResponse = http::Response;
using HttpFailure = http::Failure;
using HttpResult = http::Result;
using HttpSender = http::Sender;

// A header value holding a byte below 32 other than tab, or 127, cannot be sent.
inline bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// The registry's HTTP client: its user agent, a 15 s connect limit, idle
// pooled connections closed after 180 s, no overall request limit.
struct ClientSettings {
  std::string user_agent = "Duskline/0.1.79";
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds idle_timeout{180000};
  std::uint64_t max_body_bytes = 64ull << 20;  // a registry answer is small; refuse a runaway body
};

}  // namespace duskline::registry_client
