// What the content client actually puts on the wire, captured by a local
// server: the headers it sends and leaves out, redirects, a body larger than
// the transport's pause threshold, a cancel in the middle of a body, and the
// connection-pool settings. Then the transport's drivers under many
// transfers, and transfers and transports that go away in the middle.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "patcher-download/http/file_connection_clients.hpp"
#include "patcher-download/http/range_client.hpp"
#include "http/transport.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/temp_dir.hpp"

namespace {
using namespace patcher_download;
using namespace std::chrono_literals;

struct Captured {
  std::uint16_t peer_port = 0;
  std::string path;
  std::vector<std::string> headers;  // "name: value", names lower-cased
  bool has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.starts_with(std::string(name) + ":"); });
  }
  std::string value(std::string_view name) const {
    for (const auto& h : headers)
      if (h.starts_with(std::string(name) + ": ")) return h.substr(name.size() + 2);
    return "";
  }
};

std::vector<Captured> requests_of(const std::string& capture) {
  std::vector<Captured> out;
  std::istringstream in(capture);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("request ")) {
      std::istringstream words(line.substr(8));
      Captured c;
      std::string method;
      words >> c.peer_port >> method >> c.path;
      out.push_back(std::move(c));
    } else if (line.starts_with("header ") && !out.empty()) {
      out.back().headers.push_back(line.substr(7));
    }
  }
  return out;
}

struct Wire {
  testing_support::TempDir dir{"orv-wire"};
  content_services::WireServer server{dir / "wire"};
  std::vector<Captured> since(std::size_t first) const {
    auto all = requests_of(server.capture());
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }
  std::size_t count() const { return requests_of(server.capture()).size(); }
};

Wire& wire() {
  static Wire w;
  return w;
}

HttpRangeClient client_for(http_client::HttpClientConfig config, RangeClientOptions options = {}) {
  return HttpRangeClient(http_client::HttpTransport::create(std::move(config)), std::move(options));
}

// Reads the whole body; the bytes must follow the server's pattern from `first`.
std::uint64_t read_checked(BodySource& body, std::uint64_t first) {
  std::uint64_t n = 0;
  for (;;) {
    auto item = body.next(1000ms);
    if (item.kind == BodyItem::Kind::End) return n;
    if (item.kind == BodyItem::Kind::Error) {
      ADD_FAILURE() << "body failed";
      return n;
    }
    if (item.kind != BodyItem::Kind::Data) continue;
    for (auto b : *item.data) {
      if (b != content_services::WireServer::pattern_byte(first + n)) {
        ADD_FAILURE() << "byte " << n << " differs";
        return n;
      }
      ++n;
    }
  }
}

TEST(WireCapture, HeadersSentAndSuppressedOnRangeRequests) {
  struct Case {
    const char* name;
    std::optional<std::string> configured_encoding;
    std::vector<ByteRange> ranges;
    std::string accept;
  };
  const std::vector<Case> cases = {
      {"one range, nothing configured", std::nullopt, {{10, 19}}, "application/octet-stream"},
      {"two ranges", std::nullopt, {{0, 9}, {20, 29}}, "multipart/byteranges"},
      {"configured encoding is the only one", "identity", {{10, 19}}, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = http_client::build_client_config(false);
    config.accept_encoding = c.configured_encoding;
    auto client = client_for(config);
    const auto before = wire().count();
    auto response = client.send_range_request({1, wire().server.url("/bytes/100"), c.ranges, {}}, SendOptions{});
    ASSERT_TRUE(response);
    (void)read_checked(*response->body, 0 /* not checked for several ranges */ + (c.ranges.size() == 1 ? 10 : 0));
    const auto seen = wire().since(before);
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.value("range"), *HttpRangeClient::range_header_value(c.ranges));
    EXPECT_EQ(r.value("accept"), c.accept);
    EXPECT_EQ(r.value("user-agent"), "OrvalindeNetwork/1.0.0");
    EXPECT_EQ(r.value("x-wr-diag"), "host,modes,intstatus");
    EXPECT_TRUE(r.has("pragma"));
    if (c.configured_encoding)
      EXPECT_EQ(r.value("accept-encoding"), *c.configured_encoding);
    else
      EXPECT_FALSE(r.has("accept-encoding"));
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.starts_with("accept-encoding:"); }),
              c.configured_encoding ? 1 : 0);
  }
}

// Requests one after another on one transport run on reused transfer
// handles: nothing of the request before (its headers, user agent, decoding
// or range) reaches the next one.
TEST(WireCapture, ARequestCarriesNothingOfTheOneBeforeOnTheSameTransport) {
  auto transport = http_client::HttpTransport::create(http_client::build_client_config(false));
  struct Step { http_client::TransportRequest request; std::uint64_t first_byte; };
  std::vector<Step> steps(3);
  steps[0].request = {wire().server.url("/bytes/100"), {{"x-first", "1"}}, "first-agent", true, {}, "GET", {}};
  steps[1].request = {wire().server.url("/bytes/100"), {{"range", "bytes=10-19"}}, std::nullopt, false, {}, "GET", {}};
  steps[1].first_byte = 10;
  steps[2].request = {wire().server.url("/bytes/100"), {}, std::nullopt, false, {}, "GET", {}};
  const auto before = wire().count();
  for (auto& step : steps) {
    auto response = transport->send(step.request, SendOptions{});
    ASSERT_TRUE(response);
    (void)read_checked(*response->body, step.first_byte);
  }
  const auto seen = wire().since(before);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].has("accept-encoding"));
  EXPECT_EQ(seen[0].value("user-agent"), "first-agent");
  EXPECT_EQ(seen[1].value("range"), "bytes=10-19");
  for (const auto& r : {seen[1], seen[2]}) {
    EXPECT_FALSE(r.has("x-first"));
    EXPECT_FALSE(r.has("accept-encoding"));
    EXPECT_NE(r.value("user-agent"), "first-agent");
  }
  EXPECT_FALSE(seen[2].has("range"));
}

TEST(WireCapture, ARedirectIsFollowedWithTheSameRange) {
  auto client = client_for(http_client::build_client_config(false));
  const auto before = wire().count();
  auto response = client.send_range_request({2, wire().server.url("/redirect/bytes/5000"), {{100, 1099}}, {}}, SendOptions{});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(read_checked(*response->body, 100), 1000u);
  const auto seen = wire().since(before);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/redirect/bytes/5000");
  EXPECT_EQ(seen[1].path, "/bytes/5000");
  EXPECT_EQ(seen[1].value("range"), "bytes=100-1099");
  EXPECT_FALSE(seen[1].has("accept-encoding"));
}

TEST(WireCapture, ABodyLargerThanThePauseThresholdArrivesWhole) {
  auto client = client_for(http_client::build_client_config(false));
  constexpr std::uint64_t kSize = 9ull << 20;
  auto response = client.send_range_request({3, wire().server.url("/bytes/" + std::to_string(kSize)), {}, {}}, SendOptions{});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // Read slowly at first, so that the transfer pauses on its queue limit.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_checked(*response->body, 0), kSize);
}

TEST(WireCapture, ACancelInTheMiddleOfABodyEndsTheTransfer) {
  auto client = client_for(http_client::build_client_config(false));
  runtime::CancellationToken token;
  const std::string path = "/trickle/" + std::to_string(20u << 20);
  auto response = client.send_range_request({4, wire().server.url(path), {}, {}}, SendOptions{token, std::nullopt});
  ASSERT_TRUE(response);
  std::uint64_t got = 0;
  while (got < 100000) {
    auto item = response->body->next(1000ms);
    ASSERT_EQ(item.kind == BodyItem::Kind::Data || item.kind == BodyItem::Kind::Pending, true);
    if (item.data) got += item.data->size();
  }
  token.cancel();
  const auto cancelled_at = std::chrono::steady_clock::now();
  auto item = response->body->next(1000ms);
  while (item.kind == BodyItem::Kind::Data) item = response->body->next(1000ms);
  EXPECT_EQ(item.kind, BodyItem::Kind::Pending);  // the reader sees the cancel, not an end
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  response->body.reset();  // the transfer ends with its body
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (wire().server.capture().find("aborted") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(wire().server.capture().find("aborted"), std::string::npos) << "the server sent the whole body";
}

TEST(WireCapture, IdleConnectionLimitDecidesReuse) {
  struct Case { const char* name; std::optional<std::uint64_t> max_idle; bool reused; };
  for (const auto& c : {Case{"default pool", 64, true}, Case{"no idle connections", 0, false}}) {
    SCOPED_TRACE(c.name);
    PatcherNetworkConfig network;
    network.pool_max_idle_per_host = c.max_idle;
    HttpRangeClient client(build_direct_client(settings_from_network_config(network)), RangeClientOptions{});
    const auto before = wire().count();
    for (int i = 0; i < 2; ++i) {
      auto response = client.send_range_request({5, wire().server.url("/bytes/64"), {{0, 9}}, {}}, SendOptions{});
      ASSERT_TRUE(response);
      EXPECT_EQ(read_checked(*response->body, 0), 10u);
    }
    const auto seen = wire().since(before);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].peer_port == seen[1].peer_port, c.reused);
  }
}

// Opens a whole-body request for /<kind>/<size> on `client`.
std::unique_ptr<BodySource> open(const HttpRangeClient& client, const std::string& kind, std::uint64_t size,
                                 runtime::CancellationToken token = {}) {
  auto response = client.send_range_request({9, wire().server.url("/" + kind + "/" + std::to_string(size)), {}, {}},
                                            SendOptions{std::move(token), std::nullopt});
  if (!response) {
    ADD_FAILURE() << "send failed: " << response.error().error.to_string();
    return nullptr;
  }
  EXPECT_EQ(response->status, 200);
  return std::move(response->body);
}

bool aborted_seen(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::istringstream in(wire().server.capture());
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("aborted ") && line.find(" " + path + " ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(TransportDriver, IdleLimitsOfTheDriversAddUpToTheTransportsLimit) {
  using Limits = std::vector<std::optional<std::uint64_t>>;
  struct Case { std::optional<std::uint64_t> max_idle; std::size_t drivers; Limits expected; };
  const Case cases[] = {
      {std::nullopt, 3, {std::nullopt, std::nullopt, std::nullopt}},
      {0, 2, {0, 0}},
      {64, 4, {16, 16, 16, 16}},
      {6, 4, {2, 2, 1, 1}},
      {2, 4, {1, 1}},  // fewer drivers, each keeping one
      {1, 4, {1}},
      {5, 1, {5}},
      {3, 0, {3}},  // at least one driver
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_idle.value_or(999) << " over " << c.drivers);
    EXPECT_EQ(http_client::transport_idle_limits(c.max_idle, c.drivers), c.expected);
  }
}

// Connections left idle by transfers that ran side by side, on however many
// drivers the machine gives the transport, are kept up to the transport's
// limit in all: a second round of transfers reuses no more of them.
TEST(WireCapture, TheIdleLimitHoldsForTheWholeTransport) {
  PatcherNetworkConfig network;
  network.pool_max_idle_per_host = 2;
  HttpRangeClient client(build_direct_client(settings_from_network_config(network)), RangeClientOptions{});
  constexpr std::uint64_t kSize = (64u << 10) + (48u << 10);  // stays open for a few trickled pieces
  std::vector<std::vector<std::uint16_t>> ports;
  for (int round = 0; round < 2; ++round) {
    const auto before = wire().count();
    std::vector<std::unique_ptr<BodySource>> bodies;
    for (int i = 0; i < 4; ++i) {
      bodies.push_back(open(client, "trickle", kSize));
      ASSERT_TRUE(bodies.back());
    }
    for (auto& body : bodies) EXPECT_EQ(read_checked(*body, 0), kSize);
    bodies.clear();
    ports.emplace_back();
    for (const auto& r : wire().since(before)) ports.back().push_back(r.peer_port);
    ASSERT_EQ(ports.back().size(), 4u);
  }
  std::set<std::uint16_t> reused;
  for (const auto port : ports[1])
    if (std::find(ports[0].begin(), ports[0].end(), port) != ports[0].end()) reused.insert(port);
  EXPECT_GE(reused.size(), 1u);
  EXPECT_LE(reused.size(), 2u);
}

// Also: once they are done, the handles kept for reuse (each holding its
// receive buffer) are the transport's few, not a full pool on every driver.
TEST(TransportDriver, ManyConcurrentTransfersOnOneTransportEachGetTheirOwnBytes) {
  wire();  // started here: the server ends with the thread that starts it
  auto transport = http_client::HttpTransport::create(http_client::build_client_config(false));
  HttpRangeClient client(transport, {});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 16;
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Every body of this thread is open at once and read in turns.
      std::vector<std::unique_ptr<BodySource>> bodies;
      std::vector<std::uint64_t> sizes, got;
      for (int i = 0; i < kPerThread; ++i) {
        sizes.push_back(100000 + static_cast<std::uint64_t>(t * kPerThread + i) * 4099);
        bodies.push_back(open(client, "bytes", sizes.back()));
        got.push_back(0);
        if (!bodies.back()) return ADD_FAILURE() << "request " << i << " of thread " << t << " failed";
      }
      for (bool open_left = true; open_left;) {
        open_left = false;
        for (int i = 0; i < kPerThread; ++i) {
          if (!bodies[i]) continue;
          auto item = bodies[i]->next(1000ms);
          if (item.kind == BodyItem::Kind::Data) {
            for (auto b : *item.data)
              if (b != content_services::WireServer::pattern_byte(got[i]++))
                return ADD_FAILURE() << "body " << i << " of thread " << t << " differs at " << got[i] - 1;
          } else if (item.kind == BodyItem::Kind::End) {
            if (got[i] != sizes[i]) return ADD_FAILURE() << "body " << i << " of thread " << t << " ended early";
            bodies[i].reset();
            ++complete;
            continue;
          } else if (item.kind == BodyItem::Kind::Error) {
            return ADD_FAILURE() << "body " << i << " of thread " << t << " failed: " << item.error.io.to_string();
          }
          open_left = true;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(complete.load(), kThreads * kPerThread);
  EXPECT_GT(transport->idle_handles(), 0u);
  EXPECT_LE(transport->idle_handles(), http_client::kTransportIdleHandles);
}

TEST(TransportDriver, ATransferDroppedInTheMiddleOfItsBodyEndsAndTheTransportGoesOn) {
  auto client = client_for(http_client::build_client_config(false));
  // A fast body that fills its queue and pauses, and a slow one that is
  // still arriving: both go away after their first bytes.
  for (const char* kind : {"bytes", "trickle"}) {
    SCOPED_TRACE(kind);
    const std::uint64_t size = 40u << 20;
    auto body = open(client, kind, size);
    ASSERT_TRUE(body);
    BodyItem item;
    do item = body->next(1000ms);
    while (item.kind == BodyItem::Kind::Pending);
    ASSERT_EQ(item.kind, BodyItem::Kind::Data);
    body.reset();
    EXPECT_TRUE(aborted_seen("/" + std::string(kind) + "/" + std::to_string(size)));
  }
  auto body = open(client, "bytes", 300000);
  ASSERT_TRUE(body);
  EXPECT_EQ(read_checked(*body, 0), 300000u);
}

// A reader that takes nothing holds its transfer back: what is received
// ahead of it stays a few blocks whatever the body's size (every transfer of
// a download may be that far ahead at once), the whole body still arrives
// once it reads, and the blocks go back with the body.
TEST(TransportDriver, AnUnreadBodyHoldsOnlyAFewBlocksAndStillArrivesWhole) {
  auto transport = http_client::HttpTransport::create(http_client::build_client_config(false));
  HttpRangeClient client(transport, {});
  const std::uint64_t size = 24u << 20;
  auto body = open(client, "bytes", size);
  ASSERT_TRUE(body);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (transport->held_block_bytes() < (1u << 20) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  // Time for a transfer that does not pause to receive most of the body.
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(transport->held_block_bytes(), 1u << 20);
  EXPECT_LE(transport->held_block_bytes(), 2u << 20);
  EXPECT_EQ(read_checked(*body, 0), size);
  body.reset();
  EXPECT_EQ(transport->held_block_bytes(), 0u);
}

TEST(TransportDriver, BodiesOutliveTheirClientAndTransport) {
  std::vector<std::unique_ptr<BodySource>> bodies;
  std::weak_ptr<http_client::HttpTransport> weak;
  {
    auto transport = http_client::HttpTransport::create(http_client::build_client_config(false));
    weak = transport;
    HttpRangeClient client(transport, {});
    for (std::uint64_t size : {1000u, 3u << 20, 12u << 20}) bodies.push_back(open(client, "bytes", size));
  }
  ASSERT_FALSE(weak.expired());  // the bodies hold it
  EXPECT_EQ(read_checked(*bodies[2], 0), 12u << 20);
  EXPECT_EQ(read_checked(*bodies[0], 0), 1000u);
  bodies.clear();  // the last owner goes here, with the middle body unread
  EXPECT_TRUE(weak.expired());
}

TEST(TransportDriver, ACancelWhileTheTransferIsPausedReachesTheReaderAndEndsTheTransfer) {
  auto client = client_for(http_client::build_client_config(false));
  runtime::CancellationToken token;
  const std::uint64_t size = 64u << 20;
  auto body = open(client, "bytes", size, token);
  ASSERT_TRUE(body);
  // Read nothing for a while: the transfer fills its queue and pauses.
  std::this_thread::sleep_for(300ms);
  token.cancel();
  // The reader hears the cancel before the queued bytes.
  EXPECT_EQ(body->next(60s).kind, BodyItem::Kind::Pending);
  body.reset();
  EXPECT_TRUE(aborted_seen("/bytes/" + std::to_string(size)));
}

}  // namespace
