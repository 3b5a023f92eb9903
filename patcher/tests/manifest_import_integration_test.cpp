/*
 * Runs the manifest import end to end: manifests signed with a key made on the spot are fetched
 * over HTTP from local servers, cached and merged. The fixture builds two releases into one web
 * root, which nginx serves and which a second server shares to answer chosen paths with error
 * statuses. The tests take new downloaders, so request counts start at zero, and compare these
 * counts, the hits per path, the cache files and the merged result with what was built. SetUp must
 * make the key before the releases, because the builder is given it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <xxhash.h>

#include "patcher-download/http/range_client.hpp"
#include "http/transport.hpp"
#include "patcher/patch/manifest/canonical_encoder.hpp"
#include "patcher/patch/release/manifest_importer/importer.hpp"
#include "runtime/log.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

// The file's names and its using-directive stay in a namespace of their own:
// in a unity batch a directive at file scope would reach the files after it.
namespace manifest_import_integration_test {
namespace {

namespace fs = std::filesystem;
using namespace ::patcher::patch;
using testing_support::built_program;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::write_file;

// Gives the scheduler a fixed zero where it asks for randomness, so the starting endpoint and the
// hit counts can be foretold.
class ZeroRandom final : public endpoint_groups::RandomSource {
 public:
  std::uint64_t next_u64() override { return 0; }
};

class Collect final : public manifest_body_digest::ByteSink {
 public:
  std::expected<void, std::string> write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
};

// Holds one id twice: as a number for the import calls, and as the builder's own text for file
// names and URLs.
struct Release {
  std::uint64_t id = 0;
  std::string hex;
};

class ManifestImportIntegrationTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body.
  void SetUp() override {
    key = (dir / "key.pem").string();
    ASSERT_EQ(run_command({"openssl", "genrsa", "-out", key, "2048"}).exit_code, 0);
    ASSERT_EQ(run_command({"openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out",
                           (dir / "pub.der").string()})
                  .exit_code,
              0);
    const std::string pub = read_file(dir / "pub.der");
    settings.public_key = std::vector<std::uint8_t>(pub.begin(), pub.end());
    settings.initial_retry_delay_secs = 0.01;
    settings.max_retry_delay_secs = 0.01;
    first = build("one", 1);
    second = build("two", 2);
    nginx = std::make_unique<content_services::NginxServer>(dir / "www", dir / "nginx");
    faults = std::make_unique<content_services::FaultServer>(dir / "www", dir / "faults");
    client = std::make_shared<patcher_download::HttpRangeClient>(
        http_client::HttpTransport::create(http_client::HttpClientConfig{}),
        patcher_download::RangeClientOptions{});
  }

  // Writes 200000 pseudo-random bytes under a source folder of its own and has release_builder
  // publish them into the shared web root. The seed makes the data repeatable, and different seeds
  // give the two releases different content.
  Release build(const std::string& name, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(200000, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    write_file(dir / ("src-" + name) / name / "data.bin", data);
    auto r = run_command({built_program("release_builder"), (dir / ("src-" + name)).string(), "--out",
                          (dir / "www").string(), "--key", key, "--version", "1", "--min", "8192", "--avg", "32768",
                          "--max", "131072"});
    // ASSERT_EQ cannot be used in a function that returns a value, so a failure is recorded and
    // the code goes on.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The builder's output starts with the manifest id as 16 hex digits, which fill 64 bits
    // exactly.
    const std::string hex = r.out.substr(0, 16);
    return {std::stoull(hex, nullptr, 16), hex};
  }

  std::unique_ptr<PatchManifestDownloader> downloader() {
    return std::make_unique<PatchManifestDownloader>(settings, client, ::patcher::events::EventEmitter::create(), pool,
                                                     runtime::CancellationToken{});
  }

  // Group id 5 matches the last field of the import sources in the tests; a source with another id
  // would find no group.
  endpoint_groups::EndpointGroupScheduler scheduler(std::vector<std::string> bases) {
    return endpoint_groups::EndpointGroupScheduler({{5, std::move(bases)}}, std::make_shared<runtime::SystemClock>(),
                                                   std::make_shared<ZeroRandom>());
  }

  // Paths are joined as base plus "/manifests/...", so a slash left at the end would appear twice
  // in the URL.
  std::string nginx_base() const {
    std::string u = nginx->http_url("/");
    while (u.ends_with('/')) u.pop_back();
    return u;
  }

  // Declared first and so destroyed last: both servers have their folders in it.
  TempDir dir{"orv-manifest-import"};
  std::string key;
  ManifestDownloaderSettings settings;
  Release first, second;
  std::unique_ptr<content_services::NginxServer> nginx;
  std::unique_ptr<content_services::FaultServer> faults;
  std::shared_ptr<patcher_download::HttpRangeClient> client;
  runtime::BlockingPool pool{2};
};

TEST_F(ManifestImportIntegrationTest, RetriesOnOtherEndpointsCachesAndMerges) {
  const std::vector<ManifestImportSource> sources = {
      {(dir / "cache" / "p.one.manifest").string(), first.id, 5},
      {(dir / "cache" / "p.two.manifest").string(), second.id, 5},
  };
  // Both fault URLs answer 503, so a source has to reach the third endpoint to succeed.
  auto group = scheduler({faults->url("/status/503/a"), faults->url("/status/503/b"), nginx_base()});
  auto d = downloader();
  runtime::log::CaptureScope capture;
  auto merged = import_sources(*d, group, sources, pool);
  ASSERT_TRUE(merged) << merged.error().to_string();
  // Source one starts at endpoint 0 (a, b, nginx); the cursor moves on, so source two starts at b.
  EXPECT_EQ(faults->hits("/status/503/a/manifests/" + first.hex + ".manifest"), 1);
  EXPECT_EQ(faults->hits("/status/503/b/manifests/" + first.hex + ".manifest"), 1);
  EXPECT_EQ(faults->hits("/status/503/a/manifests/" + second.hex + ".manifest"), 0);
  EXPECT_EQ(faults->hits("/status/503/b/manifests/" + second.hex + ".manifest"), 1);
  // Three requests for source one (a, b, nginx) and two for source two (b, nginx).
  EXPECT_EQ(d->requests_made(), 5u);
  for (const auto& s : sources) {
    EXPECT_EQ(read_file(*s.cache_path),
              read_file(dir / "www" / "manifests" /
                        (s.manifest_id == first.id ? first.hex : second.hex).append(".manifest")));
  }
  Collect c;
  ASSERT_TRUE(manifest_body_digest::encode_canonical(merged->manifest(), c));
  // The merged id is the XXH64 hash, seed 0, of the canonical encoding, worked out here without
  // the import code's own digest.
  EXPECT_EQ(merged->manifest_id(), XXH64(c.bytes.data(), c.bytes.size(), 0));
  ASSERT_FALSE(merged->manifest().bundles.empty());
  for (const Bundle& b : merged->manifest().bundles) EXPECT_EQ(b.endpoint_group_id, 5);

  // Same ids again: everything comes from the cache.
  auto again = downloader();
  auto second_run = import_sources(*again, group, sources, pool);
  ASSERT_TRUE(second_run) << second_run.error().to_string();
  EXPECT_EQ(again->requests_made(), 0u);
  EXPECT_EQ(second_run->manifest_id(), merged->manifest_id());
}

TEST_F(ManifestImportIntegrationTest, NotFoundEndsAfterOneAttempt) {
  // nginx could serve this manifest, but a 404 is final, so the second endpoint must stay unasked.
  auto group = scheduler({faults->url("/status/404/x"), nginx_base()});
  auto d = downloader();
  auto result = import_sources(*d, group, {{std::nullopt, first.id, 5}}, pool);
  ASSERT_FALSE(result);
  const std::string url = faults->url("/status/404/x") + "/manifests/" + first.hex + ".manifest";
  EXPECT_EQ(result.error().without_context().to_string(), "http status 404 for " + url);
  EXPECT_EQ(d->requests_made(), 1u);
}

TEST_F(ManifestImportIntegrationTest, DamagedCacheFileIsRefusedAndFetchedAgain) {
  const std::string served = read_file(dir / "www" / "manifests" / (first.hex + ".manifest"));
  const std::string url = nginx_base() + "/manifests/" + first.hex + ".manifest";
  struct Case {
    const char* name;
    std::string cached;
  };
  std::string flipped_body = served;
  // Flipping one bit leaves the length as it was, so only a check of the content can notice it.
  flipped_body[40] = static_cast<char>(flipped_body[40] ^ 1);
  std::string flipped_sig = served;
  flipped_sig.back() = static_cast<char>(flipped_sig.back() ^ 1);
  const std::vector<Case> cases = {
      {"cut short", served.substr(0, served.size() - 10)},
      {"header only part", served.substr(0, 20)},
      {"flipped body byte", flipped_body},
      {"flipped signature byte", flipped_sig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = dir / "cache" / "damaged.manifest";
    write_file(cache, c.cached);
    auto d = downloader();
    auto reader = d->load_manifest(url, d->token(), first.id, cache);
    ASSERT_TRUE(reader) << reader.error().to_string();
    // One request shows that the damaged copy was not used, and the cache must then hold the
    // served bytes again.
    EXPECT_EQ(d->requests_made(), 1u);
    EXPECT_EQ(read_file(cache), served);
  }
}

}  // namespace

}  // namespace manifest_import_integration_test
