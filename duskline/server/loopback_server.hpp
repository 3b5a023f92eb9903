#pragma once
// LoopbackServer: the API's HTTP listener on 127.0.0.1 with a port the system
// picks. Every request passes the Host and token checks and the
// cross-origin layer before the router sees it; each connection is served on
// its own strand.
//
// Graceful shutdown: once the shutdown signal completes the listener closes,
// idle keep-alive connections are closed, and exchanges in progress may
// finish (their answers carry "Connection: close") until the deadline; what
// is still open then is closed.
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
