// What the content client actually puts on the wire, captured by a local
// server: the headers it sends and leaves out, redirects, a body larger than
// the transport's pause threshold, a cancel in the middle of a body, and the
// connection-pool settings.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "patcher-download/http/file_connection_clients.hpp"
#include "patcher-download/http/range_client.hpp"
#include "patcher-download/http/transport.hpp"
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

HttpRangeClient client_for(HttpClientConfig config, RangeClientOptions options = {}) {
  return HttpRangeClient(HttpTransport::create(std::move(config)), std::move(options));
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
    auto config = build_client_config(false);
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

TEST(WireCapture, ARedirectIsFollowedWithTheSameRange) {
  auto client = client_for(build_client_config(false));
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
  auto client = client_for(build_client_config(false));
  constexpr std::uint64_t kSize = 9ull << 20;
  auto response = client.send_range_request({3, wire().server.url("/bytes/" + std::to_string(kSize)), {}, {}}, SendOptions{});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // Read slowly at first, so that the transfer pauses on its queue limit.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_checked(*response->body, 0), kSize);
}

TEST(WireCapture, ACancelInTheMiddleOfABodyEndsTheTransfer) {
  auto client = client_for(build_client_config(false));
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

}  // namespace
