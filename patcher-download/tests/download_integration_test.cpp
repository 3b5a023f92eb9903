/*
 * Runs the range client and the download engine against real local servers: an nginx that serves
 * two generated bundles, and a fault server that misbehaves according to the URL path. The servers
 * and bundles are made once and shared by the tests, while each test case builds its own client or
 * engine, so settings, request numbers and cancellation do not carry over. Delivered segments are
 * compared with the bundle's chunks; failures are compared by error text or type.
 */
#include <gtest/gtest.h>

#include <thread>

#include "patcher-download/engine/download_engine.hpp"
#include "http/transport.hpp"
#include "patcher-download/tests/support/bundle_fixture.hpp"
#include "runtime/log.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/temp_dir.hpp"

namespace {
using namespace patcher_download;
using download_test::Bundle;

// Member order matters: dir comes first because the certificates are written below it, and as
// members are destroyed in reverse, both servers go before the directory does.
struct Services {
  testing_support::TempDir dir{"orv-download"};
  Bundle zstd_bundle = download_test::make_bundle(12, 40000, true, 1);
  Bundle raw_bundle = download_test::make_bundle(6, 30000, false, 2);
  content_services::TestCertificateAuthority ca = content_services::TestCertificateAuthority::create(dir / "ca");
  std::unique_ptr<content_services::NginxServer> nginx;
  std::unique_ptr<content_services::FaultServer> faults;
  Services() {
    zstd_bundle.write(dir / "www", "0000000000000001.bundle");
    raw_bundle.write(dir / "www", "0000000000000002.bundle");
    nginx = std::make_unique<content_services::NginxServer>(dir / "www", dir / "nginx",
                                                            content_services::TlsFiles{ca.server_cert, ca.server_key});
    faults = std::make_unique<content_services::FaultServer>(dir / "www", dir / "faults");
  }
};

// Made on the first call, so a run that selects none of these tests starts no server.
Services& services() {
  static Services s;
  return s;
}

// The engine is declared last and therefore destroyed first, while the pool, token and transport
// it was given still exist. A test cancels its downloads through token.
struct EngineRig {
  std::shared_ptr<runtime::BlockingPool> pool = std::make_shared<runtime::BlockingPool>(64);
  runtime::CancellationToken token;
  std::shared_ptr<http_client::HttpTransport> transport;
  std::unique_ptr<DownloadEngine> engine;
  explicit EngineRig(http_client::HttpClientConfig config = http_client::build_client_config(false), DownloadEngineSettings settings = {}) {
    transport = http_client::HttpTransport::create(std::move(config));
    auto client = std::make_shared<HttpRangeClient>(transport, RangeClientOptions{});
    engine = std::make_unique<DownloadEngine>(client, settings, token, nullptr, pool, 2);
  }
};

// The equal count together with a lookup of each chunk rules out extra segments as well as missing
// ones; this needs `which` to be free of duplicates. A failed ASSERT leaves only this helper, not
// the calling test.
void expect_all_delivered(const Bundle& bundle, const download_test::Collected& got, const std::vector<std::size_t>& which) {
  ASSERT_EQ(got.segments.size(), which.size());
  for (auto i : which) {
    auto it = got.segments.find(static_cast<std::uint64_t>(bundle.chunks[i].id));
    ASSERT_NE(it, got.segments.end()) << "chunk " << i;
    EXPECT_EQ(it->second, bundle.chunks[i].data) << "chunk " << i;
  }
}

// Each inner list of groups holds the chunk indices that one range covers. expected_log is the
// line that shows which response path the engine took, since the delivered data looks the same for
// all of them.
struct FormCase {
  const char* name;
  const char* prefix;
  std::vector<std::vector<std::size_t>> groups;
  const char* expected_log;
};

TEST(DownloadAgainstNginx, EveryResponseFormDeliversVerifiedDecompressedSegments) {
  auto& s = services();
  const std::vector<FormCase> cases = {
      {"three ranges", "/bundles/", {{0, 1}, {4}, {7, 8, 9}}, "Processing multipart response"},
      {"single range", "/bundles/", {{2, 3, 4}}, "Received range response"},
      {"ranges ignored", "/norange/bundles/", {{1}, {5, 6}, {10, 11}}, "Processing full-body 200 response for range request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a log line of an earlier case from satisfying this one.
    runtime::log::CaptureScope capture;
    EngineRig rig;
    auto got = std::make_shared<download_test::Collected>();
    auto request = download_test::request_for(s.zstd_bundle, s.nginx->http_url(std::string(c.prefix) + "0000000000000001.bundle"),
                                              c.groups, true);
    auto result = rig.engine->download_requests({request}, download_test::collecting_sink(s.zstd_bundle, got));
    ASSERT_TRUE(result) << result.error().to_string();
    std::vector<std::size_t> which;
    // Flattens the groups to the chunks expected: {0, 1}, {4} and {7, 8, 9} make six segments.
    for (const auto& g : c.groups) which.insert(which.end(), g.begin(), g.end());
    expect_all_delivered(s.zstd_bundle, *got, which);
    EXPECT_TRUE(capture.sink().contains(c.expected_log));
  }
}

// Only the start of the error text is compared, because some messages end in parts that are not
// fixed, such as the id computed from damaged bytes.
struct FaultCase {
  const char* name;
  std::string path;
  bool zstd;
  std::optional<std::chrono::milliseconds> header_timeout;
  std::optional<std::chrono::milliseconds> stall;
  std::string expected_prefix;
};

TEST(DownloadAgainstFaultServer, EachFaultGivesItsErrorText) {
  auto& s = services();
  const std::string raw = "0000000000000002.bundle";
  const std::string packed = "0000000000000001.bundle";
  const auto url = [&](const std::string& p) { return s.faults->url(p); };
  // The flipped byte is expected to show up in chunk 3. A segment's id is its chunk's id, so the
  // same number appears in the message both as the segment and as the expected value. The raw
  // bundle is used so that the damage meets the digest check and not the zstd decoder.
  const auto id3 = fmt::format("{:016x}", static_cast<std::uint64_t>(s.raw_bundle.chunks[3].id));
  const std::vector<FaultCase> cases = {
      {"not found", "/status/404/" + raw, false, {}, {}, "http status 404 for " + url("/status/404/" + raw)},
      {"unavailable", "/status/503/" + raw, false, {}, {}, "http status 503 for " + url("/status/503/" + raw)},
      {"slow headers", "/slow-headers/3/ok/" + packed, true, std::chrono::milliseconds(500), {},
       "http body read failed: download request timed out waiting for response headers (request_id=1, url=" +
           url("/slow-headers/3/ok/" + packed) + ", timeout_secs=0.5)"},
      {"silent body", "/silent/" + packed, true, {}, std::chrono::milliseconds(1000),
       "http body read failed: download stalled (request_id=1, url=" + url("/silent/" + packed) + ", range_count=1, "},
      {"reset", "/reset/" + packed, true, {}, {}, "http body read failed: "},
      {"flipped byte", "/flip/" + raw, false, {}, {}, "segment verification failed: segment " + id3 + " expected " + id3 + " but got "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadEngineSettings settings;
    // An empty stall replaces the default setting, whereas an empty header_timeout further down
    // leaves the request's own value in place.
    settings.stall_timeout = c.stall;
    EngineRig rig(http_client::build_client_config(false), settings);
    const auto& bundle = c.zstd ? s.zstd_bundle : s.raw_bundle;
    auto got = std::make_shared<download_test::Collected>();
    // One group of six chunks makes one range, hence range_count=1 in the stall text. The texts
    // can also name request_id=1 because each case has a new engine.
    auto request = download_test::request_for(bundle, url(c.path), {{0, 1, 2, 3, 4, 5}}, c.zstd);
    if (c.header_timeout) request.response_header_timeout = *c.header_timeout;
    auto result = rig.engine->download_requests({request}, download_test::collecting_sink(bundle, got));
    // Must stop the test here: error() may not be called on a result that holds a value.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with(c.expected_prefix)) << result.error().to_string();
  }
}

// With three retries allowed, a 503 is sent 1 + 3 = 4 times, while a 404 is final after the first
// send. When the retries run out the caller still gets the 503 as a response, not as an error.
TEST(RetryingClient, RetriesUnavailableButNotNotFound) {
  auto& s = services();
  struct Case { int status; int expected_sends; };
  for (const auto& c : {Case{503, 4}, Case{404, 1}}) {
    SCOPED_TRACE(c.status);
    auto config = http_client::build_client_config(false);
    config.retry = http_client::RetrySettings{std::chrono::milliseconds(10), std::chrono::milliseconds(40), 3};
    HttpRangeClient client(http_client::HttpTransport::create(config), {});
    // Hits are counted by path, so each status has a path of its own that no other test requests
    // from the shared server.
    const auto path = fmt::format("/status/{}/retry-{}", c.status, c.status);
    auto response = client.send_range_request({1, s.faults->url(path), {}, {}}, SendOptions{});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(s.faults->hits(path), c.expected_sends);
  }
}

TEST(CertificateTrust, CompiledInFirstThenSystemStoreOnceThenRefused) {
  auto& s = services();
  const auto url = s.nginx->https_url("/bundles/0000000000000002.bundle");
  const std::string inspected = "server certificate is trusted by the operating system only, so traffic is probably being inspected on this machine";
  // Makes all sends through one client and returns the last failure, if there was one, with the
  // number of times the inspection message was logged.
  auto attempt = [&](http_client::HttpClientConfig config, int sends, runtime::log::CaptureSink& sink) {
    HttpRangeClient client(http_client::HttpTransport::create(std::move(config)), {});
    std::optional<std::string> failure;
    for (int i = 0; i < sends; ++i) {
      // Asks for the first 100 bytes, so an accepted connection answers 206 and not 200.
      auto r = client.send_range_request({1, url, {{0, 99}}, {}}, SendOptions{});
      if (!r) failure = r.error().error.to_string();
      else EXPECT_EQ(r->status, 206);
    }
    return std::pair{failure, sink.find(inspected).size()};
  };
  {
    runtime::log::CaptureScope capture;
    auto config = http_client::build_client_config(false);
    // The test authority stands among the bundled roots, so the server is accepted without the
    // system store and nothing is logged.
    config.bundled_roots_file = s.ca.ca_cert;
    auto [failure, events] = attempt(config, 2, capture.sink());
    EXPECT_FALSE(failure);
    EXPECT_EQ(events, 0u);
  }
  {
    runtime::log::CaptureScope capture;
    auto config = http_client::build_client_config(false);
    // Now only the system store knows the authority. Both sends succeed, but the message appears
    // once, not once for each request.
    config.os_trust_store_file = s.ca.ca_cert;
    auto [failure, events] = attempt(config, 2, capture.sink());
    EXPECT_FALSE(failure);
    EXPECT_EQ(events, 1u);
  }
  {
    runtime::log::CaptureScope capture;
    // This authority did not sign the nginx certificate, so neither set of roots accepts it: the
    // request fails, and the inspection message must not appear.
    auto other = content_services::TestCertificateAuthority::create(s.dir / "other-ca", "Other CA");
    auto config = http_client::build_client_config(false);
    config.os_trust_store_file = other.ca_cert;
    auto [failure, events] = attempt(config, 1, capture.sink());
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("http request failed: ")) << *failure;
    EXPECT_EQ(events, 0u);
  }
}

TEST(DownloadCancellation, CancellingASilentRequestDrainsAndReportsCancelled) {
  auto& s = services();
  DownloadEngineSettings settings;
  // Without a stall timeout, nothing but the cancellation is set up here to end the silent
  // requests, so a Cancelled result cannot be confused with a stall.
  settings.stall_timeout.reset();
  EngineRig rig(http_client::build_client_config(false), settings);
  auto got = std::make_shared<download_test::Collected>();
  std::vector<RangeRequest> requests;
  for (int i = 0; i < 3; ++i)
    requests.push_back(download_test::request_for(s.zstd_bundle, s.faults->url("/silent/0000000000000001.bundle"), {{0}}, true));
  // The delay gives the requests time to be under way, so that the cancellation meets downloads
  // that are already waiting.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig.token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = rig.engine->download_requests(std::move(requests), download_test::collecting_sink(s.zstd_bundle, got));
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // process in std::thread's destructor.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<DownloadError::Cancelled>()) << result.error().to_string();
  // The bound includes the 300 ms wait and shows that the engine returns soon after the
  // cancellation instead of waiting for the silent server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
