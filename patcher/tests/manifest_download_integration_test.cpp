/*
 * Runs the release manifest downloader against real local HTTP servers and checks what it returns,
 * what it leaves in the cache file and how many requests it makes. The fixture writes a sample
 * manifest and two filler files into a folder, serves them through nginx and shares one client and
 * pool among the downloaders a test builds. A load may be answered from the cache; otherwise the
 * manifest is fetched, verified and, when a cache path is given, stored through a temporary
 * sibling and a rename. Faults are injected either at the file system or by a server that breaks
 * transfers, and the request counts tell which path was taken.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "patcher-download/http/range_client.hpp"
#include "http/transport.hpp"
#include "patcher/patch/events/telemetry_collector.hpp"
#include "patcher/patch/release/manifest_downloader/downloader.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/manifest_writer/writer.hpp"
#include "testing/support/temp_dir.hpp"

// The file's names and its using-directive stay in a namespace of their own:
// in a unity batch a directive at file scope would reach the files after it.
namespace manifest_download_integration_test {
namespace {

namespace fs = std::filesystem;
using namespace ::patcher::patch;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class ManifestDownloadIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bytes = manifest_writer::write_manifest(manifest_writer::sample_manifest());
    manifest = std::string(bytes.begin(), bytes.end());
    // The id is read back from the encoded bytes by loading them once, so the tests compare with
    // what the reader itself reports, not with a constant.
    PatchManifestReader probe(std::make_shared<const std::vector<std::uint8_t>>(bytes), std::nullopt, 0);
    ASSERT_TRUE(probe.load());
    manifest_id = probe.manifest_id();
    write_file(dir / "www" / "m.manifest", manifest);
    // The two filler files lie on either side of a 1000-byte limit; their content is no manifest,
    // so a body that passes the size check still fails to decode.
    write_file(dir / "www" / "1000.bin", std::string(1000, 'x'));
    write_file(dir / "www" / "1001.bin", std::string(1001, 'x'));
    nginx = std::make_unique<content_services::NginxServer>(dir / "www", dir / "nginx");
    client = std::make_shared<patcher_download::HttpRangeClient>(
        http_client::HttpTransport::create(http_client::HttpClientConfig{}),
        patcher_download::RangeClientOptions{});
  }

  // A size_limit of 0 sets no bound: tests that pass 0 load the whole manifest. files goes into
  // the settings as a bare pointer, so a test that supplies its own must keep it alive as long as
  // the downloader. The short retry delays keep failing cases quick.
  PatchManifestDownloader make(std::uint64_t size_limit, platform::FileSystem* files = &platform::posix_file_system()) {
    ManifestDownloaderSettings s;
    s.file_system = files;
    s.size_limit = size_limit;
    s.initial_retry_delay_secs = 0.01;
    s.max_retry_delay_secs = 0.01;
    return PatchManifestDownloader(s, client, ::patcher::events::EventEmitter::create(), pool, runtime::CancellationToken{});
  }

  // Declared first and so destroyed last: the server and the client are gone before the folder
  // they worked with is removed.
  TempDir dir{"orv-manifest-download"};
  std::string manifest;
  std::uint64_t manifest_id = 0;
  std::unique_ptr<content_services::NginxServer> nginx;
  std::shared_ptr<patcher_download::HttpRangeClient> client;
  runtime::BlockingPool pool{2};
};

TEST_F(ManifestDownloadIntegrationTest, ErrorsOfTheFetch) {
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t release_id;
    std::uint64_t size_limit;
    std::string error;  // innermost text; empty: a size-limit pass that then fails decoding
  };
  // With a limit of 1000, 1001 bytes are refused by size, while 1000 pass and fail later as a
  // malformed manifest, so the bound is inclusive. The third case downloads a good manifest but
  // asks for id 0x1234, and the error names the id that was found, as 16 upper-case hex digits.
  const std::vector<Case> cases = {
      {"announced length over the limit", "/1001.bin", 0, 1000, "Invalid data: Manifest file too large at 1001 bytes"},
      {"limit itself passes the length check", "/1000.bin", 0, 1000, ""},
      {"unexpected id", "/m.manifest", 0x1234, 0,
       fmt::format("Invalid data: Downloaded release manifest has an unexpected ID of {:016X}", manifest_id)},
      {"not found", "/missing.manifest", 0, 0, "http status 404 for " + nginx->http_url("/missing.manifest")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make(c.size_limit);
    const fs::path cache = dir / "cache" / "c.manifest";
    auto r = d.load_manifest(nginx->http_url(c.path), d.token(), c.release_id, cache);
    ASSERT_FALSE(r);
    // without_context() drops the outer layers, so the cases compare the root cause and do not
    // depend on the wording around it.
    if (!c.error.empty()) EXPECT_EQ(r.error().without_context().to_string(), c.error);
    else EXPECT_EQ(r.error().without_context().to_string().find("too large"), std::string::npos);
    EXPECT_FALSE(fs::exists(cache));  // nothing stored without a verified manifest
  }
}

// The limit holds for local files as well as downloads, with the same message.
TEST_F(ManifestDownloadIntegrationTest, CacheFileOverTheLimitIsRefusedBeforeReading) {
  auto d = make(1000);
  write_file(dir / "big.manifest", std::string(1001, 'x'));
  auto r = d.load_cached_manifest(dir / "big.manifest");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid data: Manifest file too large at 1001 bytes");
}

TEST_F(ManifestDownloadIntegrationTest, OtherReleaseInCacheIsReplacedAtomically) {
  auto d = make(0);
  const fs::path cache = dir / "deep" / "folder" / "c.manifest";
  // Release id 0 accepts whichever manifest arrives, and without a cache path the result is not
  // stored.
  auto first = d.load_manifest(nginx->http_url("/m.manifest"), d.token(), 0, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_FALSE(fs::exists(cache));
  // An empty manifest is well formed but has another id, so the cached file is rejected for its
  // identity and not for being unreadable.
  auto other = manifest_writer::write_manifest(Manifest{});
  write_file(cache, std::string(other.begin(), other.end()));
  auto r = d.load_manifest(nginx->http_url("/m.manifest"), d.token(), manifest_id, cache);
  ASSERT_TRUE(r) << r.error().to_string();
  // One request for the first load and one for this: the cached file of another release did not
  // spare the download.
  EXPECT_EQ(d.requests_made(), 2u);
  // The stored bytes are those that were served, not a re-encoding of the parsed manifest.
  EXPECT_EQ(read_file(cache), manifest);
  std::vector<std::string> names;  // no temporary sibling left beside it
  for (const auto& entry : fs::directory_iterator(cache.parent_path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"c.manifest"});
  auto cached = d.load_cached_manifest(cache);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->manifest_id(), manifest_id);
}

}  // namespace

namespace {

TEST_F(ManifestDownloadIntegrationTest, EventsAndRequestIdsOfEachRequest) {
  auto emitter = ::patcher::events::EventEmitter::create();
  std::vector<std::string> seen;
  emitter->insert(::patcher::events::make_handler([&](const ::patcher::events::PatchEvent& e) {
    namespace ev = ::patcher::events::event;
    if (auto* s = std::get_if<ev::HttpRequestStarted>(&e)) seen.push_back("started " + std::to_string(s->request_id));
    if (std::holds_alternative<ev::HttpResponseStarted>(e)) seen.push_back("response");
    if (std::holds_alternative<ev::HttpRequestCompleted>(e)) seen.push_back("completed");
  }));
  PatchManifestDownloader d(ManifestDownloaderSettings{}, client, emitter, pool, runtime::CancellationToken{});
  ASSERT_TRUE(d.load_manifest(nginx->http_url("/m.manifest"), d.token(), 0, std::nullopt));
  // The path does not exist on the server. The load fails, yet it is a full exchange: the list
  // below expects a response and a completion for it too, and a single start, so it is not
  // retried.
  ASSERT_FALSE(d.load_manifest(nginx->http_url("/nothing"), d.token(), 0, std::nullopt));
  // Ids count up from 1 within one downloader and go on across loads, so the failed request is
  // number 2.
  const std::vector<std::string> expected = {"started 1", "response", "completed", "started 2", "response", "completed"};
  EXPECT_EQ(seen, expected);
}

TEST_F(ManifestDownloadIntegrationTest, EachRequestStartsTheCollectorsCurrentRecordOver) {
  auto emitter = ::patcher::events::EventEmitter::create();
  auto collector = ::patcher::events::PatchTelemetryCollector::create(emitter);
  collector->subscribe();
  // Plants leftovers of an earlier request. If the downloader did not reset the record, id 77
  // would still stand beside id 1 in the check after the first load.
  collector->with_state([](::patcher::events::TelemetryState& s) {
    s.current_request.started_request_ids = {77};
    s.current_request.bytes_requested = 5;
  });
  PatchManifestDownloader d(ManifestDownloaderSettings{}, client, emitter, pool, runtime::CancellationToken{});
  // The collector is both subscribed to the emitter and handed to the downloader: the events feed
  // its counts, while the downloader can reach its current record directly.
  d.set_telemetry_collector(collector);

  const std::string first = nginx->http_url("/m.manifest");
  ASSERT_TRUE(d.load_manifest(first, d.token(), 0, std::nullopt));
  auto after_first = collector->snapshot().current_request;
  EXPECT_EQ(collector->current_url(), first);
  EXPECT_EQ(after_first.state, 1);
  EXPECT_EQ(after_first.started_request_ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(after_first.completed_request_ids, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(after_first.started_at.has_value());

  const std::string second = nginx->http_url("/nothing");
  ASSERT_FALSE(d.load_manifest(second, d.token(), 0, std::nullopt));
  auto after_second = collector->snapshot();
  EXPECT_EQ(collector->current_url(), second);
  // Just {2}, not {1, 2}: the second load began a new record, while the total below still counts
  // both requests.
  EXPECT_EQ(after_second.current_request.started_request_ids, std::vector<std::uint64_t>{2});
  EXPECT_EQ(after_second.http_requests_started, 2u);  // the operation's totals are kept
}

TEST_F(ManifestDownloadIntegrationTest, CancelledTokenTouchesNothing) {
  runtime::CancellationToken token;
  token.cancel();
  PatchManifestDownloader d(ManifestDownloaderSettings{}, client, ::patcher::events::EventEmitter::create(), pool, token);
  auto r = d.Download(nginx->http_url("/m.manifest"), 0, dir / "never" / "c.manifest");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Operation cancelled");
  EXPECT_EQ(d.requests_made(), 0u);
  // Checks the parent folder, not just the file: a cancelled download must not create directories
  // either.
  EXPECT_FALSE(fs::exists(dir / "never"));
}

// A cache that cannot be written (the disk full while writing, or the
// rename refused) fails the load with the system's reason, and the file
// that was cached before stays whole.
// Whether the cache is there is asked of the file system the downloader was
// given: what it cannot see, or a link that leads nowhere, is fetched anew.
TEST_F(ManifestDownloadIntegrationTest, TheCacheIsLookedUpThroughTheFileSystem) {
  using platform::Fault;
  using platform::FaultOp;
  // requests tells the source of the manifest: 0 means the cache answered, 1 means it was fetched.
  // The load succeeds in each case, so the result alone would not show the difference.
  struct Case {
    const char* name;
    bool dangling_link;
    std::optional<Fault> fault;
    std::uint64_t requests;
  };
  const std::vector<Case> cases = {
      {"cached", false, std::nullopt, 0},
      {"status refused", false, Fault::fail(FaultOp::Status, "c.manifest", EACCES, 1), 1},
      {"dangling link", true, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = dir / "looked-up" / "c.manifest";
    // The cases share one path. Without this, the file left by an earlier case would make
    // create_symlink throw.
    fs::remove_all(cache.parent_path());
    if (c.dangling_link) {
      fs::create_directories(cache.parent_path());
      // The target is relative to the link's own folder, where no such file exists, so the link is
      // there but following it finds nothing.
      fs::create_symlink("nowhere", cache);
    } else {
      write_file(cache, manifest);
    }
    // Created anew for each case so that fired() counts from zero, and before the downloader,
    // which holds a pointer to it.
    platform::FaultInjectingFileSystem files(platform::posix_file_system());
    if (c.fault) files.add(*c.fault);
    auto d = make(0, &files);
    auto r = d.load_manifest(nginx->http_url("/m.manifest"), d.token(), manifest_id, cache);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->manifest_id(), manifest_id);
    EXPECT_EQ(d.requests_made(), c.requests);
    // Shows that the planned fault was really hit; otherwise a case could pass without testing it.
    EXPECT_EQ(files.fired(), c.fault ? 1U : 0U);
  }
}

TEST_F(ManifestDownloadIntegrationTest, ACacheWriteThatFailsKeepsTheOldFile) {
  using platform::Fault;
  using platform::FaultOp;
  // A valid manifest with another id. Were it the requested one, the cache would answer and the
  // failing write would not be reached.
  const auto other = manifest_writer::write_manifest(Manifest{});
  const std::string old_cache(other.begin(), other.end());
  struct Case {
    const char* name;
    Fault fault;
    std::string reason;
  };
  // Both faults match on ".tmp", the temporary sibling: one stops its content from being written,
  // the other stops it from taking the place of c.manifest. In neither case has the old file been
  // touched.
  const std::vector<Case> cases = {
      {"disk full", Fault::fail(FaultOp::Write, ".tmp", ENOSPC), runtime::IoError::from_errno(ENOSPC).to_string()},
      {"rename refused", Fault::fail(FaultOp::Rename, ".tmp", EACCES), runtime::IoError::from_errno(EACCES).to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = dir / "kept" / "c.manifest";
    write_file(cache, old_cache);
    platform::FaultInjectingFileSystem files(platform::posix_file_system());
    files.add(c.fault);
    auto d = make(0, &files);
    auto r = d.load_manifest(nginx->http_url("/m.manifest"), d.token(), manifest_id, cache);
    ASSERT_FALSE(r);
    // The chain runs from the outermost context to the root cause, and its last entry is the
    // system's own text for the errno.
    const std::vector<std::string> expected = {"Error writing manifest to disk", "IO error", c.reason};
    EXPECT_EQ(r.error().chain(), expected);
    EXPECT_EQ(read_file(cache), old_cache);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache.parent_path())) names.push_back(entry.path().filename().string());
    // The temporary sibling must be gone after a failure as well, so the old cache is the sole
    // entry.
    EXPECT_EQ(names, std::vector<std::string>{"c.manifest"});
  }
}

}  // namespace

namespace {

// A manifest request whose transfer fails (cut mid-body, reset, a body that
// stalls past the request's time limit) is sent again like a 5xx answer;
// one whose every attempt fails gives the last failure after the retries.
TEST_F(ManifestDownloadIntegrationTest, TransportFailuresAreRetriedLikeA5xx) {
  write_file(dir / "faults" / "bundles" / "m.manifest", manifest);
  content_services::FaultServer faults(dir / "faults", dir / "fault-work");
  http_client::HttpClientConfig config;
  // Bounds the stalled case: the silent transfer is given up after 1.5 seconds and then sent
  // again.
  config.request_timeout = std::chrono::milliseconds(1500);
  config.retry = http_client::RetrySettings{std::chrono::milliseconds(10), std::chrono::milliseconds(20), 3};
  auto retrying = std::make_shared<patcher_download::HttpRangeClient>(
      http_client::HttpTransport::create(config), patcher_download::RangeClientOptions{});
  struct Case {
    std::string name;
    std::string path;
    // One more than the number of failures for cases that recover, so one failure gives 2. With 3
    // retries allowed, a path that keeps failing gives 1 + 3 = 4.
    int requests;        // that the server saw
    std::string error;   // empty: loads
  };
  const std::vector<Case> cases = {
      {"503 once", "/status-once/503/m.manifest", 2, ""},
      {"cut once mid-body", "/cut-once/m.manifest", 2, ""},
      {"reset once mid-body", "/reset-once/m.manifest", 2, ""},
      {"stalled once past the time limit", "/silent-once/30/m.manifest", 2, ""},
      {"reset every time", "/reset/m.manifest", 4, "Error downloading manifest: the transfer failed 4 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Retries are configured in the HTTP client as well as here, 3 in both. The expected 4 hits
    // for the constant reset show that the two do not multiply, which would give 4 * 4 = 16.
    ManifestDownloaderSettings s;
    s.transport_retry_min_interval = std::chrono::milliseconds(10);
    s.transport_retry_max_interval = std::chrono::milliseconds(20);
    s.transport_max_retries = 3;
    PatchManifestDownloader d(s, retrying, ::patcher::events::EventEmitter::create(), pool, runtime::CancellationToken{});
    // No cache path is given, so a manifest loaded by one case cannot answer the next.
    auto r = d.load_manifest(faults.url(c.path), d.token(), manifest_id, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->manifest_id(), manifest_id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(faults.hits(c.path), c.requests);
  }
}

}  // namespace

}  // namespace manifest_download_integration_test
