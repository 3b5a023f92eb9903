#pragma once
// The registry client's view of HTTP: one request in, one whole response
// out, so the transport under it can change without touching the layers
// above. Layers (retry, rejected token) wrap a sender and are senders
// themselves. send() blocks the calling thread; run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cancellation.hpp"

namespace duskline::registry_client {

using Headers = std::vector<std::pair<std::string, std::string>>;  // names lower-cased in responses

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty or when the method is POST
};

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;  // decoded
};

struct HttpFailure {
  // Builder: the request could not be made (an invalid header value); nothing was sent.
  enum class Kind { Builder, Connect, TimedOut, CutShort, Cancelled, Other };
  HttpFailure() = default;
  HttpFailure(Kind k, std::string m, bool layer = false, std::optional<std::uint16_t> after_status = std::nullopt)
      : kind(k), message(std::move(m)), from_layer(layer), status(after_status) {}
  Kind kind = Kind::Other;
  std::string message;
  bool from_layer = false;                // raised by a request layer, not the transfer
  std::optional<std::uint16_t> status;    // set when the failure came after the response headers
};

// A header value holding a byte below 32 other than tab, or 127, cannot be sent.
inline bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

using HttpResult = std::expected<HttpResponse, HttpFailure>;

class HttpSender {
 public:
  virtual ~HttpSender() = default;
  virtual HttpResult send(const HttpRequest& request, const runtime::CancellationToken& token) = 0;
};

}  // namespace duskline::registry_client
