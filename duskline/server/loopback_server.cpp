#include "duskline/server/loopback_server.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "duskline/server/request_checks.hpp"

namespace duskline::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  bool idle = true;  // guarded by the server's mutex
};

std::optional<std::string_view> header(const http::request<http::string_body>& req, http::field name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& c, ServerSettings s, std::string t) : context(c), acceptor(c), settings(std::move(s)), token(std::move(t)) {}

  asio::io_context& context;
  tcp::acceptor acceptor;
  ServerSettings settings;
  std::string token;
  std::uint16_t port = 0;
  std::shared_ptr<api::Router> router;

  std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto strand = asio::make_strand(context);
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;  // a connection that failed while being accepted
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(mutex);
        if (stopping) continue;
        connections.insert(conn);
      }
      asio::co_spawn(strand, session(conn), asio::detached);
    }
  }

  // False when the server stops and the connection is to close.
  bool mark_idle(const std::shared_ptr<Connection>& conn, bool idle) {
    std::lock_guard lock(mutex);
    conn->idle = idle;
    return !(idle && stopping);
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      if (conn->buffer.size() == 0) {
        if (!mark_idle(conn, true)) break;
        co_await conn->socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        mark_idle(conn, false);
        if (ec) break;
      } else {
        mark_idle(conn, false);
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(4 * 1024 * 1024);
      co_await http::async_read(conn->socket, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto request = parser.release();
      auto response = co_await respond(request);
      bool keep_alive = request.keep_alive();
      {
        std::lock_guard lock(mutex);
        if (stopping) keep_alive = false;
      }
      response.keep_alive(keep_alive);
      response.prepare_payload();
      co_await http::async_write(conn->socket, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    std::lock_guard lock(mutex);
    connections.erase(conn);
  }

  asio::awaitable<http::response<http::string_body>> respond(const http::request<http::string_body>& req) {
    const std::string method(req.method_string());
    CorsRequest cors{method, header(req, http::field::origin), header(req, http::field::access_control_request_method),
                     header(req, http::field::access_control_request_headers)};
    http::response<http::string_body> res{http::status::ok, req.version()};
    for (const auto& [name, value] : cors_headers(settings.cors, cors)) res.insert(name, value);

    RequestFacts facts;
    facts.host = header(req, http::field::host);
    facts.authorization = header(req, http::field::authorization);
    const auto upgrade = header(req, http::field::upgrade);
    facts.websocket_upgrade = upgrade && boost::beast::iequals(boost::beast::string_view(upgrade->data(), upgrade->size()), "websocket");
    facts.websocket_protocol = header(req, http::field::sec_websocket_protocol);
    const bool host_ok = host_allowed(facts.host, port);
    // A pre-flight carries no credentials; an allowed origin gets its answer
    // without the token, anyone else goes through the token check.
    if (host_ok && is_preflight(cors) && origin_allowed(settings.cors, *cors.origin)) {
      res.result(http::status::no_content);
      co_return res;
    }
    if (auto rejection = check_request(facts, token, port)) {
      res.result(rejection->status);
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(rejection->body);
      co_return res;
    }
    api::ApiRequest api_request{method, std::string(req.target()), {}, req.body()};
    for (const auto& f : req) api_request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto answer = co_await router->handle(std::move(api_request));
    res.result(answer.status);
    for (auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = std::move(answer.body);
    co_return res;
  }

  // Closes the idle connections now and, with `all`, every connection.
  void close_connections(bool all) {
    std::lock_guard lock(mutex);
    for (const auto& conn : connections) {
      if (!all && !conn->idle) continue;
      asio::post(conn->socket.get_executor(), [conn] {
        boost::system::error_code ignored;
        conn->socket.cancel(ignored);
        conn->socket.close(ignored);
      });
    }
  }

  bool drained() {
    std::lock_guard lock(mutex);
    return connections.empty();
  }
};

runtime::Result<std::shared_ptr<LoopbackServer>> LoopbackServer::bind(asio::io_context& context, ServerSettings settings,
                                                                      std::string token) {
  auto impl = std::make_shared<Impl>(context, std::move(settings), std::move(token));
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(runtime::Error("io_error", ec.message()));
  return std::make_shared<LoopbackServer>(std::move(impl));
}

runtime::Result<std::uint16_t> LoopbackServer::local_port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(runtime::Error("io_error", ec.message()));
  impl_->port = endpoint.port();
  return endpoint.port();
}

asio::awaitable<runtime::Result<void>> LoopbackServer::serve(std::shared_ptr<api::Router> router,
                                                             asio::awaitable<void> shutdown) {
  auto impl = impl_;
  impl->router = std::move(router);
  if (impl->port == 0) {
    auto port = local_port();
    if (!port) co_return std::unexpected(std::move(port.error()));
  }
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  co_await std::move(shutdown);
  {
    std::lock_guard lock(impl->mutex);
    impl->stopping = true;
  }
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl->close_connections(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + impl->settings.shutdown_deadline;
  bool forced = false;
  while (!impl->drained()) {
    if (!forced && std::chrono::steady_clock::now() >= deadline) {
      impl->close_connections(true);
      forced = true;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return runtime::Result<void>{};
}

}  // namespace duskline::server
