#pragma once
// The registry client's view of HTTP: one request in, one whole response
// out, so the transport under it can change without touching the layers
// above. Layers (retry, rejected token) wrap a sender and are senders
// themselves. send() blocks the calling thread; run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cancellation.hpp"

namespace duskline::registry_client {

using Headers = std::vector<std::pair<std::string, std::string>>;  // names lower-cased in responses

struct HttpRequest {
  std::string url;
  Headers headers;
};

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;  // decoded
};

struct HttpFailure {
  enum class Kind { Connect, TimedOut, CutShort, Cancelled, Other };
  Kind kind = Kind::Other;
  std::string message;
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

class HttpSender {
 public:
  virtual ~HttpSender() = default;
  virtual HttpResult send(const HttpRequest& request, const runtime::CancellationToken& token) = 0;
};

}  // namespace duskline::registry_client
