#pragma once
// The cross-origin layer: answers only origins on the allow-list (never a
// reflected one), echoes an allowed origin with credentials allowed, and on
// a pre-flight mirrors the requested method and headers. No Max-Age, no
// Expose-Headers, no private-network access.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duskline::server {

struct CorsSettings {
  // The launcher's web interface.
  std::vector<std::string> allowed_origins{"orvalinde://localhost"};
};

struct CorsRequest {
  std::string_view method;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> request_method;   // Access-Control-Request-Method
  std::optional<std::string_view> request_headers;  // Access-Control-Request-Headers
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A pre-flight: OPTIONS with an Origin and Access-Control-Request-Method.
bool is_preflight(const CorsRequest& request);
bool origin_allowed(const CorsSettings& settings, std::string_view origin);

// The headers the layer adds to a response (Vary always).
HeaderList cors_headers(const CorsSettings& settings, const CorsRequest& request);

}  // namespace duskline::server
