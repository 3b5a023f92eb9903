// The agent's HTTP sender against nginx on a TLS listener that offers
// HTTP/2, with the test certificate authority as the trusted store.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "duskline/http/sender.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/temp_dir.hpp"

namespace duskline::http {
namespace {

struct Site {
  testing_support::TempDir dir{"orv-sender"};
  content_services::TestCertificateAuthority ca = content_services::TestCertificateAuthority::create(dir / "ca");
  std::unique_ptr<content_services::NginxServer> nginx;
  Site() {
    testing_support::write_file(dir / "www" / "hello.txt", "hello");
    nginx = std::make_unique<content_services::NginxServer>(
        dir / "www", dir / "nginx", content_services::TlsFiles{ca.server_cert, ca.server_key, /*http2=*/true},
        /*access_log=*/true);
  }
  std::shared_ptr<TransportSender> sender(std::optional<std::chrono::milliseconds> idle = std::nullopt) const {
    SenderSettings settings;
    settings.user_agent = "Duskline/0.1.79";
    settings.os_trust_store_file = ca.ca_cert;
    settings.idle_timeout = idle;
    auto made = TransportSender::create(std::move(settings));
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  // The access log's fields of each request for `uri`: connection serial, protocol, method, status.
  // The logged requests for `uri`, waiting (up to 5 s) until there are
  // `expected`: nginx writes a request's line after the client has its answer.
  std::vector<std::vector<std::string>> requests_for(const std::string& uri, std::size_t expected = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::vector<std::vector<std::string>> out;
      for (const auto& line : nginx->access_log_lines()) {
        std::istringstream in(line);
        std::vector<std::string> f((std::istream_iterator<std::string>(in)), std::istream_iterator<std::string>());
        if (f.size() == 5 && f[3] == uri) out.push_back({f[0], f[1], f[2], f[4]});
      }
      if (out.size() >= expected || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

Result get(Sender& sender, const Site& site, const std::string& path) {
  Request request;
  request.url = site.nginx->https_url(path);
  return sender.send(request, runtime::CancellationToken{});
}

TEST(SenderAgainstNginx, GetsAndPostsOverHttp2) {
  Site site;
  auto sender = site.sender();
  auto got = get(*sender, site, "/hello.txt");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  // nginx does not take POSTs to a file: the answer shows the request arrived.
  Request post{"POST", site.nginx->https_url("/hello.txt"), {{"content-type", "application/json"}}, "{}"};
  auto posted = sender->send(post, runtime::CancellationToken{});
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 405);
  const auto seen = site.requests_for("/hello.txt", 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{seen[0][0], "HTTP/2.0", "GET", "200"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{seen[0][0], "HTTP/2.0", "POST", "405"}));  // the same connection
}

// A connection idle for longer than the sender's idle time is closed and the
// next request opens a new one; without an idle time of its own a sender
// keeps the factory's 90 s and reuses its connection.
TEST(SenderAgainstNginx, IdleConnectionsCloseAfterTheIdleTime) {
  Site site;
  auto short_idle = site.sender(std::chrono::seconds(1));
  auto default_idle = site.sender();
  ASSERT_TRUE(get(*short_idle, site, "/hello.txt"));
  ASSERT_TRUE(get(*default_idle, site, "/hello.txt"));
  // libcurl counts idle time in whole seconds: more than one second has to pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  ASSERT_TRUE(get(*short_idle, site, "/hello.txt"));
  ASSERT_TRUE(get(*default_idle, site, "/hello.txt"));
  const auto seen = site.requests_for("/hello.txt", 4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[2][0], seen[0][0]) << "the short-idle sender reused a connection idle for 2.2 s";
  EXPECT_EQ(seen[3][0], seen[1][0]) << "the default sender closed a connection idle for 2.2 s";
  EXPECT_EQ(std::set<std::string>({seen[0][0], seen[1][0], seen[2][0]}).size(), 3u);
}

TEST(SenderAgainstNginx, AServerNoTrustedRootSignsIsRefused) {
  Site site;
  auto other = content_services::TestCertificateAuthority::create(site.dir / "other-ca", "Other CA");
  SenderSettings settings;
  settings.user_agent = "Duskline/0.1.79";
  settings.os_trust_store_file = other.ca_cert;
  auto sender = TransportSender::create(std::move(settings));
  ASSERT_TRUE(sender);
  auto got = get(**sender, site, "/hello.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Failure::Kind::Connect);
  EXPECT_TRUE(site.requests_for("/hello.txt").empty());
}

}  // namespace
}  // namespace duskline::http
