// The uploader's HTTP client trusts the compiled-in roots first and the
// operating system's store second, and says once when only the operating
// system trusts the collector. nginx on a TLS listener with HTTP/2 stands in
// for the collector (it answers a POST to a file with 405: the request came
// through).
#include <gtest/gtest.h>

#include "duskline/remote_logs/http_batch_sender.hpp"
#include "runtime/log.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/temp_dir.hpp"

namespace duskline::remote_logs {
namespace {

constexpr std::string_view kOperatingSystemOnly =
    "server certificate is trusted by the operating system only, so traffic is probably being inspected on this machine";

struct Collector {
  testing_support::TempDir dir{"orv-uploader-trust"};
  content_services::TestCertificateAuthority ca = content_services::TestCertificateAuthority::create(dir / "ca");
  std::unique_ptr<content_services::NginxServer> nginx;
  Collector() {
    testing_support::write_file(dir / "www" / "v1" / "logs", "");
    nginx = std::make_unique<content_services::NginxServer>(
        dir / "www", dir / "nginx", content_services::TlsFiles{ca.server_cert, ca.server_key, /*http2=*/true});
  }
};

TEST(RemoteLogsUploaderTrust, CompiledInRootsFirstThenTheSystemStoreOnceThenRefused) {
  Collector c;
  const std::string origin = c.nginx->https_url("");
  auto posts = [&](UploaderTrust trust, int n, runtime::log::CaptureSink& sink) {
    auto sender = HttpLogBatchSender::create(origin, std::chrono::seconds(10), std::move(trust));
    EXPECT_TRUE(sender.has_value());
    std::vector<SendOutcome> outcomes;
    for (int i = 0; i < n; ++i) outcomes.push_back((*sender)->post("{}", "token"));
    return std::pair{outcomes, sink.find(kOperatingSystemOnly).size()};
  };
  {
    // The collector's root among the compiled-in ones: no event.
    runtime::log::CaptureScope capture;
    auto [outcomes, events] = posts(UploaderTrust{c.ca.ca_cert, std::nullopt}, 2, capture.sink());
    for (const auto& o : outcomes) EXPECT_EQ(o.status, 405) << o.error;
    EXPECT_EQ(events, 0u);
  }
  {
    // Only the operating system's store knows the root: accepted, said once.
    runtime::log::CaptureScope capture;
    auto [outcomes, events] = posts(UploaderTrust{std::nullopt, c.ca.ca_cert}, 2, capture.sink());
    for (const auto& o : outcomes) EXPECT_EQ(o.status, 405) << o.error;
    EXPECT_EQ(events, 1u);
  }
  {
    // Neither knows it: no response at all.
    runtime::log::CaptureScope capture;
    auto other = content_services::TestCertificateAuthority::create(c.dir / "other-ca", "Other CA");
    auto [outcomes, events] = posts(UploaderTrust{std::nullopt, other.ca_cert}, 1, capture.sink());
    EXPECT_FALSE(outcomes[0].status.has_value());
    EXPECT_FALSE(outcomes[0].error.empty());
    EXPECT_EQ(events, 0u);
  }
}

}  // namespace
}  // namespace duskline::remote_logs
