#pragma once
// HttpTransport: one configured libcurl client (connection cache, TLS trust,
// time limits, optional retry layer) shared by every request made through it.
// Every request is an easy handle on one of the transport's few multi
// handles, each run by a driver thread of its own on socket readiness and
// timers; a request goes to the driver with the fewest transfers, so bodies
// are received on several cores at once while requests made one after another
// reuse the first driver's connections. The reader pulls the body from a
// bounded queue of reused blocks: a slow reader pauses its transfer instead of
// buffering without limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/body_source.hpp"
#include "http/client_config.hpp"
#include "runtime/cancellation.hpp"

namespace http_client {

class TlsVerifier;

struct SendOptions {
  runtime::CancellationToken token;
  // Limit on the time until the response headers have arrived.
  std::optional<std::chrono::nanoseconds> header_timeout;
};

// A request that got no response: the text says why for Error.
struct SendFailure {
  enum class Kind { Error, HeaderTimeout, Cancelled };
  Kind kind = Kind::Error;
  std::string message;
};

struct TransportRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in order; user-agent set separately
  std::optional<std::string> user_agent;
  // Whole-body requests may let libcurl offer and decode the encodings it
  // supports. Range requests never do: a server may apply the ranges to a
  // compressed variant of the file.
  bool decode_content = false;
  // Turns a body failure (libcurl code, its text, the OS errno) into the
  // stream's error.
  std::function<BodyStreamError(int, const std::string&, int)> report_failure;
  std::string method = "GET";  // GET, HEAD (headers only), POST or another verb
  std::string body;  // sent with POST
};

struct TransportResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> raw_headers;  // as received, names lower-cased
  std::unique_ptr<BodySource> body;
};

class HttpTransport : public std::enable_shared_from_this<HttpTransport> {
 public:
  // Never fails: a TLS set-up that cannot be built falls back to the HTTP
  // library's own TLS configuration, with a warning. The trust store is built
  // only once a TLS connection needs it, so plain http never pays for it.
  static std::shared_ptr<HttpTransport> create(HttpClientConfig config);
  ~HttpTransport();

  std::expected<TransportResponse, SendFailure> send(const TransportRequest& request, const SendOptions& options);

  const HttpClientConfig& config() const { return config_; }
  // The platform verifier, built on first use: by the first TLS connection,
  // or here. Null without platform TLS or when it cannot be built.
  std::shared_ptr<TlsVerifier> verifier() const;

  // Easy handles kept for the next requests, on every driver together.
  std::size_t idle_handles() const;
  // Bytes of the receive blocks in use: received and not yet read, or read
  // and still held by a reader.
  std::size_t held_block_bytes() const;

  class Driver;
  class Trust;

 private:
  explicit HttpTransport(HttpClientConfig config);
  std::expected<TransportResponse, SendFailure> send_once(const TransportRequest& request, const SendOptions& options,
                                                          bool& transient);

  const std::shared_ptr<Driver>& pick_driver() const;

  HttpClientConfig config_;
  std::shared_ptr<Trust> trust_;  // with platform TLS
  std::vector<std::shared_ptr<Driver>> drivers_;
};

// Driver threads of a transport in a process that may run on `cores`
// processors (its affinity, not the machine's count): half of them, from 1
// to 4. One thread copying every received byte for every transfer would
// otherwise be the one serial stage of a download.
std::size_t transport_driver_count(unsigned cores);

// Easy handles a transport keeps for reuse, shared out among its drivers. A
// reused handle keeps its receive buffer (a new one allocates and faults it
// in again), so each idle one holds that buffer: enough for the transfers a
// download runs side by side, not one pool per driver of that size.
inline constexpr std::size_t kTransportIdleHandles = 32;

// The idle connections each of up to `drivers` drivers keeps, one entry per
// driver to start: together they keep no more than `max_idle` (the transport's
// pool_max_idle_per_host), so a limit smaller than the driver count starts
// fewer drivers. Unset and 0 hold for every driver alike.
std::vector<std::optional<std::uint64_t>> transport_idle_limits(std::optional<std::uint64_t> max_idle,
                                                                std::size_t drivers);

// How long a pooled connection may stay idle before it is closed, unless a
// client says otherwise.
inline constexpr std::chrono::seconds kDefaultPoolIdleTimeout{90};

// Builds the client configuration every client of the maker's services
// starts from: HTTP/2 allowed or HTTP/1.1 only, the platform TLS trust, idle
// pooled connections closed after kDefaultPoolIdleTimeout.
HttpClientConfig build_client_config(bool allow_http2);

}  // namespace http_client
