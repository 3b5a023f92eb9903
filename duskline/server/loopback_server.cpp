#include "duskline/server/loopback_server.hpp"

#include <array>
#include <limits>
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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "duskline/server/request_checks.hpp"
#include "runtime/async/notify.hpp"

namespace duskline::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool idle = true;  // guarded by the server's mutex
};

using Parser = http::request_parser<http::string_body>;

std::optional<std::string_view> header(const http::request<http::string_body>& req, http::field name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The body of the request being served, read when the route asks for it.
class ParserBody final : public api::BodySource {
 public:
  ParserBody(Connection& conn, Parser& parser, std::chrono::milliseconds timeout)
      : conn_(conn), parser_(parser), timeout_(timeout) {}

  asio::awaitable<std::expected<std::string, api::BodyError>> read(std::size_t limit) override {
    // A length announced beyond the limit is refused before anything is read.
    if (const auto length = parser_.content_length(); length && *length > limit)
      co_return std::unexpected(api::BodyError{true, "length limit exceeded"});
    parser_.body_limit(limit);  // a chunked body is counted as it arrives
    boost::system::error_code ec;
    conn_.stream.expires_after(timeout_);
    co_await http::async_read(conn_.stream, conn_.buffer, parser_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) co_return std::unexpected(api::BodyError{true, "length limit exceeded"});
    if (ec == beast::error::timeout) co_return std::unexpected(api::BodyError{false, "the body did not arrive in time"});
    if (ec) co_return std::unexpected(api::BodyError{false, ec.message()});
    co_return std::move(parser_.get().body());
  }

 private:
  Connection& conn_;
  Parser& parser_;
  std::chrono::milliseconds timeout_;
};

struct Answer {
  http::response<http::string_body> response;
  api::UpgradeHandler upgrade;
  bool close = false;  // the connection ends after the answer
  // The launcher's request was answered before its body was read: the rest
  // is drained (and dropped) for a moment after the answer, so that closing
  // with unread bytes does not reset the connection before the client has
  // read the answer.
  bool linger = false;
};

constexpr std::chrono::milliseconds kLinger{1000};
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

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
  // Connections a route took over (WebSockets): told to end at shutdown and
  // waited for, so that no task of theirs outlives the server.
  std::size_t upgraded = 0;  // guarded by mutex
  runtime::CancellationToken upgraded_stop;

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Serving slots: a connection holds one from the first byte of a request
  // until its answer is written. Connections waiting for a request hold
  // none (a socket and a small frame each, closed by their time limits), so
  // idle clients cannot keep the launcher out; a request beyond the limit
  // waits for a slot with its bytes still in the kernel's socket buffer.
  std::size_t serving = 0;  // guarded by mutex
  runtime::async::Notify slot_freed;

  bool try_take_slot() {
    std::lock_guard lock(mutex);
    if (serving >= settings.max_connections) return false;
    ++serving;
    return true;
  }
  asio::awaitable<void> take_slot() {
    while (!try_take_slot()) {
      auto waiter = slot_freed.register_waiter();
      if (try_take_slot()) co_return;
      co_await waiter.wait(runtime::CancellationToken{});
    }
  }
  void release_slot() {
    {
      std::lock_guard lock(mutex);
      --serving;
    }
    slot_freed.notify_one();
  }
  struct SlotGuard {
    Impl* impl = nullptr;
    ~SlotGuard() {
      if (impl) impl->release_slot();
    }
    void release() {
      if (impl) impl->release_slot();
      impl = nullptr;
    }
  };

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer pause(context);
    for (;;) {
      auto strand = asio::make_strand(context);
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors, or a connection that failed while being
        // accepted: try again shortly rather than spin.
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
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

  // Waits until the client sends something, for at most `limit`.
  asio::awaitable<boost::system::error_code> wait_readable(Connection& conn, std::chrono::milliseconds limit) {
    asio::steady_timer timer(conn.stream.get_executor());
    timer.expires_after(limit);
    bool expired = false;
    timer.async_wait([&conn, &expired](const boost::system::error_code& ec) {
      if (ec) return;
      expired = true;
      boost::system::error_code ignored;
      conn.stream.socket().cancel(ignored);
    });
    boost::system::error_code ec;
    co_await conn.stream.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (expired) ec = beast::error::timeout;
    co_return ec;
  }

  // False when the server stops and the connection is to close.
  bool mark_idle(const std::shared_ptr<Connection>& conn, bool idle) {
    std::lock_guard lock(mutex);
    conn->idle = idle;
    return !(idle && stopping);
  }

  void forget(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex);
    connections.erase(conn);
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    bool first = true;
    for (;;) {
      boost::system::error_code ec;
      if (conn->buffer.size() == 0) {
        // A new connection must start its request within the head timeout;
        // a kept-alive one may stay idle for the idle timeout.
        if (!mark_idle(conn, true)) break;
        ec = co_await wait_readable(*conn, first ? settings.head_timeout : settings.idle_timeout);
        mark_idle(conn, false);
        if (ec) break;
      } else {
        mark_idle(conn, false);
      }
      co_await take_slot();
      SlotGuard slot{this};
      conn->stream.expires_after(settings.head_timeout);
      first = false;
      Parser parser;
      parser.header_limit(kHeadLimit);
      // The route sets the body's limit once it is chosen. (No limit at all
      // would be boost::none, which this Beast compares as smaller than any
      // announced length.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      co_await http::async_read_header(conn->stream, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // malformed, too large or too slow: closed unanswered
      conn->stream.expires_never();
      auto answer = co_await respond(*conn, parser);
      if (answer.upgrade) {
        slot.release();  // a WebSocket lives long: it is no longer served here
        {
          std::lock_guard lock(mutex);
          ++upgraded;
        }
        forget(conn);
        http::request<http::empty_body> head(std::move(parser.get().base()));
        asio::co_spawn(conn->stream.get_executor(),
                       run_upgraded(answer.upgrade(api::UpgradedConnection{std::move(conn->stream), std::move(conn->buffer),
                                                                           std::move(head), token, upgraded_stop})),
                       asio::detached);
        co_return;
      }
      bool keep_alive = parser.get().keep_alive() && !answer.close && parser.is_done();
      {
        std::lock_guard lock(mutex);
        if (stopping) keep_alive = false;
      }
      answer.response.keep_alive(keep_alive);
      answer.response.prepare_payload();
      conn->stream.expires_after(settings.write_timeout);
      co_await http::async_write(conn->stream, answer.response, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !keep_alive && answer.linger) co_await drain(*conn);
      if (ec || !keep_alive) break;
      slot.release();
    }
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.close();
    forget(conn);
  }

  asio::awaitable<void> run_upgraded(asio::awaitable<void> task) {
    auto self = shared_from_this();
    co_await std::move(task);
    std::lock_guard lock(mutex);
    --upgraded;
  }

  asio::awaitable<void> drain(Connection& conn) {
    boost::system::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.expires_after(kLinger);
    std::array<char, kReadChunk> scratch;
    for (std::size_t dropped = 0; !ec && dropped < kLingerBytes;)
      dropped += co_await conn.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<Answer> respond(Connection& conn, Parser& parser) {
    const auto& req = parser.get();
    const std::string method(req.method_string());
    CorsRequest cors{method, header(req, http::field::origin), header(req, http::field::access_control_request_method),
                     header(req, http::field::access_control_request_headers)};
    Answer answer;
    auto& res = answer.response;
    res.version(11);
    res.result(http::status::ok);
    for (const auto& [name, value] : cors_headers(settings.cors, cors)) res.insert(name, value);

    RequestFacts facts;
    facts.host = header(req, http::field::host);
    facts.host_count = req.count(http::field::host);
    facts.authorization = header(req, http::field::authorization);
    const auto upgrade = header(req, http::field::upgrade);
    facts.websocket_upgrade = upgrade && beast::iequals(beast::string_view(upgrade->data(), upgrade->size()), "websocket");
    facts.websocket_protocol = header(req, http::field::sec_websocket_protocol);
    // The cross-origin layer answers every OPTIONS request that names this
    // server, without the token (a browser's pre-flight carries none).
    if (facts.host_count == 1 && host_allowed(facts.host, port) && req.method() == http::verb::options) {
      answer.close = !parser.is_done();
      co_return answer;
    }
    if (auto rejection = check_request(facts, token, port)) {
      res.result(rejection->status);
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(rejection->body);
      answer.close = true;  // the refused request's body is never read
      co_return answer;
    }
    api::ApiRequest api_request{method, std::string(req.target()), {}};
    for (const auto& f : req) api_request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ParserBody body(conn, parser, settings.body_timeout);
    auto routed = co_await router->handle(std::move(api_request), body);
    conn.stream.expires_never();
    if (routed.upgrade) {
      answer.upgrade = std::move(routed.upgrade);
      co_return answer;
    }
    answer.linger = !parser.is_done();
    res.result(routed.status);
    for (auto& [name, value] : routed.headers) res.insert(name, value);
    res.body() = std::move(routed.body);
    co_return answer;
  }

  // Closes the idle connections now and, with `all`, every connection.
  void close_connections(bool all) {
    std::lock_guard lock(mutex);
    for (const auto& conn : connections) {
      if (!all && !conn->idle) continue;
      asio::post(conn->stream.get_executor(), [conn] {
        conn->stream.cancel();
        conn->stream.close();
      });
    }
  }

  bool drained() {
    std::lock_guard lock(mutex);
    return connections.empty() && upgraded == 0;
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
  impl->upgraded_stop.cancel();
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
