#pragma once
// HttpSender over the project's libcurl transport (patcher-download/http).
// Relies on: HttpTransport::create with an HttpClientConfig (HTTP/2 allowed,
// user agent, connect limit, no request limit, no retry of its own), send()
// with headers and a cancellation token, transparent decoding of the
// encodings it offers (gzip among them), and the body as a pull stream.
//
// The transport is made on the first request: its TLS set-up reads every
// trusted root, which would otherwise sit on the agent's start-up path, and
// it cannot fail (it falls back to the HTTP library's own TLS set-up).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "duskline/registry_client/http_sender.hpp"
#include "runtime/error.hpp"

namespace patcher_download {
class HttpTransport;
}

namespace duskline::registry_client {

struct ClientSettings {
  std::string user_agent = "Duskline/0.1.79";
  std::chrono::milliseconds connect_timeout{15000};
  std::uint64_t max_body_bytes = 64ull << 20;  // a registry answer is small; refuse a runaway body
};

class CurlSender final : public HttpSender {
 public:
  static runtime::Result<std::shared_ptr<CurlSender>> create(ClientSettings settings);
  explicit CurlSender(ClientSettings settings) : settings_(std::move(settings)) {}
  CurlSender(const CurlSender&) = delete;
  CurlSender& operator=(const CurlSender&) = delete;
  HttpResult send(const HttpRequest& request, const runtime::CancellationToken& token) override;

 private:
  patcher_download::HttpTransport& transport();

  ClientSettings settings_;
  std::once_flag once_;
  std::shared_ptr<patcher_download::HttpTransport> transport_;
};

}  // namespace duskline::registry_client
