// The loopback listener in this process over a stub router, with short time
// limits: the connection hand-over to a route that takes it (and the wait for
// its task at shutdown), bodies read on demand (chunked too), and the close
// after an answer given without its body.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "duskline/server/loopback_server.hpp"
#include "testing/agent_client/agent_client.hpp"

namespace {

namespace api = duskline::api;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the /hold route's task has done.
struct HoldMarks {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};

// /body reads the body (limit 10 bytes) and answers it; /ws takes the
// connection over and writes what it was handed; /hold takes it and keeps it
// until the server stops; anything else answers 204 without reading the body.
class StubRouter final : public api::Router {
 public:
  explicit StubRouter(std::shared_ptr<HoldMarks> marks) : marks_(std::move(marks)) {}
  asio::awaitable<api::ApiResponse> handle(api::ApiRequest request, api::BodySource& body) override {
    if (request.target == "/body") {
      auto text = co_await body.read(10);
      if (!text) co_return api::ApiResponse{text.error().too_large ? 413u : 400u, {}, text.error().reason, {}};
      co_return api::ApiResponse{200, {}, "got:" + *text, {}};
    }
    if (request.target == "/ws") {
      api::ApiResponse r;
      r.upgrade = [](api::UpgradedConnection conn) -> asio::awaitable<void> {
        const auto buffered = boost::beast::buffers_to_string(conn.buffer.data());
        std::string text = "taken " + std::string(conn.head.target()) + " " + buffered;
        boost::system::error_code ec;
        co_await asio::async_write(conn.stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        conn.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      };
      co_return r;
    }
    if (request.target == "/hold") {
      api::ApiResponse r;
      r.upgrade = [marks = marks_](api::UpgradedConnection conn) { return hold(std::move(conn), marks); };
      co_return r;
    }
    co_return api::ApiResponse{204, {}, {}, {}};
  }

 private:
  // Its own coroutine: a lambda's captures would not outlive the answer.
  static asio::awaitable<void> hold(api::UpgradedConnection conn, std::shared_ptr<HoldMarks> marks) {
    marks->started = true;
    asio::steady_timer tick(conn.stream.get_executor());
    while (!conn.stopping.is_cancelled()) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    // Not at once: serve() must wait for the task, not only for the signal.
    tick.expires_after(50ms);
    co_await tick.async_wait(asio::use_awaitable);
    marks->ended = true;
  }
  std::shared_ptr<HoldMarks> marks_;
};

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    duskline::server::ServerSettings settings;
    settings.head_timeout = 300ms;
    settings.body_timeout = 300ms;
    settings.idle_timeout = 600ms;
    settings.max_connections = 2;
    auto server = duskline::server::LoopbackServer::bind(io_, settings, "tok");
    ASSERT_TRUE(server);
    server_ = *server;
    port_ = server_->local_port().value();
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      auto stop = [this]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await stop_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      };
      co_await server_->serve(std::make_shared<StubRouter>(marks_), stop());
      ended_when_served_ = marks_->ended.load();
    }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override { stop_server(); }
  // Stops the server and waits for its loop to run out of work.
  void stop_server() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { stop_.cancel(); });
    thread_.join();
  }
  std::string head(const std::string& target, const std::string& extra = "") const {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nAuthorization: Bearer tok\r\n" + extra + "\r\n";
  }
  int send_new(const std::string& bytes) const {
    const int fd = agent_client::connect_to(port_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
  }

  asio::io_context io_;
  asio::steady_timer stop_{io_, std::chrono::hours(1)};
  std::shared_ptr<duskline::server::LoopbackServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::shared_ptr<HoldMarks> marks_ = std::make_shared<HoldMarks>();
  bool ended_when_served_ = false;  // written on the loop's thread before it ends
};

TEST_F(Listener, BodiesAreReadOnlyWhenTheRouteAsks) {
  struct Case {
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {head("/body", "Content-Length: 5\r\n") + "hello", 200, "got:hello", false},
      {head("/body", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "got:abcde", false},
      {head("/body", "Content-Length: 11\r\n") + "hello world", 413, "length limit exceeded", true},
      {head("/body", "Transfer-Encoding: chunked\r\n") + "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n", 413, "length limit exceeded", true},
      {head("/other", "Content-Length: 5\r\n") + "hello", 204, "", true},  // answered with the body unread
      {head("/other"), 204, "", false},
  };
  for (const auto& c : cases) {
    const int fd = send_new(c.request);
    const auto r = agent_client::read_response(fd, 3s);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.header("connection") == "close", c.closes) << c.request;
    if (!c.closes) {  // kept alive: a second request on the same connection is served
      const auto again = head("/other");
      ::send(fd, again.data(), again.size(), MSG_NOSIGNAL);
      EXPECT_EQ(agent_client::read_response(fd, 3s).status, 204) << c.request;
    }
    ::close(fd);
  }
  // A body that stops arriving ends its connection after the body time limit.
  const auto start = std::chrono::steady_clock::now();
  const int fd = send_new(head("/body", "Content-Length: 5\r\n") + "he");
  EXPECT_TRUE(agent_client::closed_within(fd, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ::close(fd);
}

TEST_F(Listener, RouteTakesTheConnectionWithItsBufferedBytes) {
  const int fd = send_new(head("/ws") + "early frame");
  std::string got;
  char buf[256];
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "taken /ws early frame");
  ::close(fd);
}

TEST_F(Listener, ShutdownEndsTakenConnectionsAndWaitsForTheirTasks) {
  const int fd = send_new(head("/hold"));
  for (int i = 0; i < 300 && !marks_->started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(marks_->started);
  stop_server();
  EXPECT_TRUE(ended_when_served_);
  ::close(fd);
}

TEST_F(Listener, TimeLimitsAndServingSlots) {
  const auto start = std::chrono::steady_clock::now();
  const int silent = agent_client::connect_to(port_);  // never sends
  const int half = send_new("GET / HTTP/1.1\r\n");     // a head that never ends
  // Both hold a connection, but only the half-sent one a serving slot: with
  // two slots a request still gets through.
  const int fd = send_new(head("/other"));
  EXPECT_EQ(agent_client::read_response(fd, 2s).status, 204);
  // The kept-alive connection is closed after the idle limit, the others after the head limit.
  EXPECT_TRUE(agent_client::closed_within(silent, 2s));
  EXPECT_TRUE(agent_client::closed_within(half, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(agent_client::closed_within(fd, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  for (int f : {silent, half, fd}) ::close(f);
}

}  // namespace
