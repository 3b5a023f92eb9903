#pragma once
// The agent's one HTTP sender: one request in, one whole response out, over
// the HTTP library's transport (compiled-in roots first, then the operating
// system's store). The registry client and the log uploader each build one
// with their own settings; the layers above them (retries, the rejected
// token) wrap a Sender and are senders themselves. send() blocks the calling
// thread; run it on the blocking pool.
//
// The transport (its connection thread) is made on the first request or by
// prepare(), whichever comes first; it cannot fail. Its TLS trust store is
// built later still, by the first https request (reading every trusted root).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cancellation.hpp"
#include "runtime/error.hpp"

namespace http_client {
class HttpTransport;
}

namespace duskline::http {

using Headers = std::vector<std::pair<std::string, std::string>>;  // names lower-cased in responses

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty or when the method is POST
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;  // decoded when the settings ask for it
};

struct Failure {
  // Builder: the request could not be made (an invalid header value); nothing was sent.
  enum class Kind { Builder, Connect, TimedOut, CutShort, Cancelled, Other };
  Failure() = default;
  Failure(Kind k, std::string m, bool layer = false, std::optional<std::uint16_t> after_status = std::nullopt)
      : kind(k), message(std::move(m)), from_layer(layer), status(after_status) {}
  Kind kind = Kind::Other;
  std::string message;
  bool from_layer = false;              // raised by a request layer, not the transfer
  std::optional<std::uint16_t> status;  // set when the failure came after the response headers
};

using Result = std::expected<Response, Failure>;

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Result send(const Request& request, const runtime::CancellationToken& token) = 0;
  // Sets up now what the first request would otherwise set up on its way;
  // sends nothing. Blocks; any thread. Layers pass it on.
  virtual void prepare() {}
};

struct SenderSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30000};
  std::optional<std::chrono::milliseconds> request_timeout;  // each attempt as a whole; none: no limit
  std::optional<std::chrono::milliseconds> idle_timeout;     // idle pooled connections closed after it
  bool decode_content = true;  // offer the encodings libcurl decodes and decode them
  std::uint64_t max_body_bytes = 64ull << 20;
  // Test seams of the trust rules (HttpClientConfig's fields of the same names).
  std::optional<std::filesystem::path> bundled_roots_file;
  std::optional<std::filesystem::path> os_trust_store_file;
};

class TransportSender final : public Sender {
 public:
  // Fails only on settings no request could be sent with.
  static runtime::Result<std::shared_ptr<TransportSender>> create(SenderSettings settings);
  explicit TransportSender(SenderSettings settings) : settings_(std::move(settings)) {}
  TransportSender(const TransportSender&) = delete;
  TransportSender& operator=(const TransportSender&) = delete;
  Result send(const Request& request, const runtime::CancellationToken& token) override;
  // Makes the transport, with its connection thread.
  void prepare() override { (void)transport(); }

 private:
  http_client::HttpTransport& transport();

  SenderSettings settings_;
  std::once_flag once_;
  std::shared_ptr<http_client::HttpTransport> transport_;
};

}  // namespace duskline::http
