#pragma once
// LoopbackServer: the API's HTTP/1.1 listener on 127.0.0.1 with a port the
// system picks. Each connection is served on its own strand. A request's head
// is read first and checked (one Host header naming this server, the
// launcher's token) before any byte of its body is read: a refused request
// is answered and its connection closed, so an unauthenticated client cannot
// make the agent buffer anything. The cross-origin layer answers every
// OPTIONS request itself. The router then reads the body only if its route
// takes one; an answer given with the body unread closes the connection.
//
// Limits against clients that hold connections: a head must arrive within
// the head timeout (a new connection's first byte too), a body within the
// body timeout, an idle keep-alive connection closes after the idle timeout,
// and at most `max_connections` requests are served at once (further ones
// wait with their bytes in the kernel's socket buffers, not in our memory).
// A connection waiting for its next request holds no serving slot, so idle
// clients cannot keep the launcher out.
//
// Graceful shutdown: once the shutdown signal completes the listener closes,
// idle keep-alive connections are closed, connections a route took over
// (WebSockets) are told to end, and exchanges in progress may finish (their
// answers carry "Connection: close") until the deadline; what is still open
// then is closed. serve() returns once every connection's task has ended, so
// none of them outlives the runtime.
//
// Lifetime: shared; the io_context must outlive it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/api/router.hpp"
#include "duskline/server/cors.hpp"
#include "runtime/error.hpp"

namespace boost::asio {
class io_context;
}

namespace duskline::server {

struct ServerSettings {
  CorsSettings cors;
  std::chrono::milliseconds shutdown_deadline{5000};
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::size_t max_connections = 256;
};

class LoopbackServer {
 public:
  struct Impl;

  // Binds 127.0.0.1:0. Errors: the operating system's reason.
  static runtime::Result<std::shared_ptr<LoopbackServer>> bind(boost::asio::io_context& context, ServerSettings settings,
                                                               std::string token);
  explicit LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  runtime::Result<std::uint16_t> local_port() const;

  // Serves until `shutdown` completes, then shuts down gracefully.
  boost::asio::awaitable<runtime::Result<void>> serve(std::shared_ptr<api::Router> router,
                                                      boost::asio::awaitable<void> shutdown);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace duskline::server
