// The foreground patch request task with the real patcher, nginx serving
// releases made by release_builder (one per module) and the registry
// double: a first install with a background module, a newer version
// announced at the completion's check that chains a second pass, and a
// pause while the content endpoint holds the answer back, after which a new
// request converges.

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "duskline/background_download/store.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/patcher_worker/real/real_patcher.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "patcher/patch/manifest/file_io.hpp"
#include "patcher/patch/manifest/public_key.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "runtime/log.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace patch_request_real_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using duskline::install_metadata::InstalledModuleState;
using duskline::install_metadata::InstallMetadata;
using duskline::patch_state::ProductStatus;
using patch_road::Module;
using runtime::Uuid;
using testing_support::run_command;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kAId = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kCId = "cccccccc-0000-4000-8000-000000000003";
// Installed at the start but never offered by the registry double, so the first patch is expected
// to drop it from the marker.
const std::string kGoneId = "dddddddd-0000-4000-8000-000000000004";

Uuid uuid(const std::string& text) { return Uuid::parse(text).value(); }

// The real patcher, each patch's record kept.
class RecordingPatcher final : public duskline::patcher_worker::PatcherBackend {
 public:
  // Checks are passed on without a record, so records() counts patch passes only.
  explicit RecordingPatcher(std::shared_ptr<duskline::patcher_worker::RealPatcher> real) : real_(std::move(real)) {}
  asio::awaitable<patcher::patch::PatcherResult<duskline::patcher_worker::CheckOutcome>> check(
      const duskline::patcher_worker::CheckParameters& p, runtime::CancellationToken token) override {
    return real_->check(p, std::move(token));
  }
  asio::awaitable<patcher::patch::PatcherResult<void>> patch(const patcher::patch::updater::PatchRequestParameters& p,
                                                            runtime::CancellationToken token) override {
    {
      // The lock covers just the append and is released before the real patcher is called. The
      // method is no coroutine itself: the record is made at the call, and the real patcher's
      // awaitable is handed back for the caller to await.
      std::lock_guard lock(mutex_);
      records_.push_back(p);
    }
    return real_->patch(p, std::move(token));
  }
  // Returns a copy taken under the lock, so the test thread can read it while patches run on the
  // io threads.
  std::vector<patcher::patch::updater::PatchRequestParameters> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::shared_ptr<duskline::patcher_worker::RealPatcher> real_;
  mutable std::mutex mutex_;
  std::vector<patcher::patch::updater::PatchRequestParameters> records_;
};

// Compares in both directions: each expected file must exist with the same bytes, then no other
// file may be left over except those named Orvalinde.ok. A failed ASSERT leaves only this helper,
// and the test itself goes on.
void expect_same_tree(const fs::path& expected, const fs::path& actual) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(expected)) {
    if (!entry.is_regular_file()) continue;
    const auto rel = fs::relative(entry.path(), expected);
    ASSERT_TRUE(fs::exists(actual / rel)) << rel;
    // Compared as a plain bool because EXPECT_EQ would print both file contents on a mismatch.
    EXPECT_TRUE(testing_support::read_file(entry.path()) == testing_support::read_file(actual / rel)) << rel;
    ++files;
  }
  for (const auto& entry : fs::recursive_directory_iterator(actual))
    if (entry.is_regular_file() && entry.path().filename() != "Orvalinde.ok")
      EXPECT_TRUE(fs::exists(expected / fs::relative(entry.path(), actual))) << entry.path();
  // An empty expected tree would otherwise pass without comparing anything.
  EXPECT_GT(files, 0u);
}

class PatchRequestRealPatcher : public ::testing::Test {
 protected:
  // Releases are built first, then the two servers are started over the same content directory,
  // then the agent state is made. A failed ASSERT here skips the test body, but TearDown still
  // runs.
  void SetUp() override {
    const auto key = dir_ / "key.pem";
    ASSERT_EQ(run_command({"openssl", "genrsa", "-out", key.string(), "2048"}).exit_code, 0);
    // The agent gets this public half through options.manifest_public_key, while release_builder
    // is given the private key.
    ASSERT_EQ(run_command({"openssl", "rsa", "-in", key.string(), "-RSAPublicKey_out", "-outform", "DER", "-out",
                           (dir_ / "pub.der").string()})
                  .exit_code,
              0);
    const auto sample = run_command({"python3", std::string(ORV_SOURCE_DIR) + "/testing/sample_game/make_sample.py", (dir_ / "sample").string()});
    ASSERT_EQ(sample.exit_code, 0) << sample.err;
    // 300000 bytes in two runs of one repeated byte, so equal chunks can occur within this
    // release; compressed_bytes therefore counts by chunk id.
    testing_support::write_file(dir_ / "extra" / "Extra" / "voices.bin", std::string(150000, 'v') + std::string(150000, 'w'));
    a1_ = build(dir_ / "sample" / "v1", key);
    a2_ = build(dir_ / "sample" / "v2", key);
    c1_ = build(dir_ / "extra", key);
    nginx_.emplace(dir_ / "content", dir_ / "nginx");
    faults_.emplace(dir_ / "content", dir_ / "faults");

    // The work guard already exists as a member, so run() does not return while the context is
    // still idle.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    agent_fixture::Options options;
    options.registry_url = registry_.base_url();
    options.manifest_public_key = dir_ / "pub.der";
    // Puts the recorder between the agent and the real patcher, and keeps a second reference for
    // the test to read.
    options.wrap = [this](std::shared_ptr<duskline::patcher_worker::RealPatcher> real) {
      recorder_ = std::make_shared<RecordingPatcher>(std::move(real));
      return recorder_;
    };
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    context_ = {state_, &pool_, &platform::posix_file_system()};
  }
  // The order matters: the context and state are released while the threads still run, then the
  // work guard goes, which lets run() return once no work is left. Joining before that reset would
  // wait forever.
  void TearDown() override {
    context_ = {};
    state_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Returns the first sixteen characters of the builder's output, the release id that also names
  // its manifest file. EXPECT is used because ASSERT cannot be used in a function that returns a
  // value. The version is always 1, so releases are told apart by id alone.
  std::string build(const fs::path& src, const fs::path& key) {
    const auto built = run_command({testing_support::built_program("release_builder"), src.string(), "--out",
                                    (dir_ / "content").string(), "--key", key.string(), "--version", "1", "--min", "4096", "--avg", "16384", "--max", "65536"});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    return built.out.substr(0, 16);
  }
  // Each inner vector is the module list of one answer, so a list of two lets the registry change
  // its mind between two passes of the same request.
  void offer(std::vector<std::vector<Module>> resolves, std::vector<std::vector<Module>> states, std::string base) {
    registry_.catalogue(patch_road::catalogue(kProduct, "alpha", {a(a1_), c()}, resolves, states, {std::move(base)}).dump());
  }
  // The id is a parameter because A moves between v1 and v2 during the test, whereas c() always
  // offers the same release as background content.
  static Module a(const std::string& id) { return {kAId, "a", id, false}; }
  Module c() const { return {kCId, "c", c1_, true}; }
  std::future<void> start(bool repair) { return patch_road::start_patch(io_.get_executor(), context_, uuid(kProduct), repair); }
  duskline::patch_state::ProductState snapshot() const { return state_->patch_state->snapshot(uuid(kProduct).bytes); }
  // Reads the marker from disk, not from the agent's memory. value() is taken twice, so both
  // layers of the result have to hold something.
  InstallMetadata marker() const {
    return duskline::install_metadata::load_install_metadata_file_blocking(platform::posix_file_system(),
                                                                           duskline::install_metadata::marker_path(root_))
        .value()
        .value();
  }
  // The compressed bytes of the chunks of a release.
  std::uint64_t compressed_bytes(const std::string& id) const {
    auto bytes = patcher::patch::manifest_reader::read_file_bytes(dir_ / "content" / "manifests" / (id + ".manifest"));
    patcher::patch::PatchManifestReader reader(std::move(*bytes), std::nullopt, 0);
    EXPECT_TRUE(reader.load());
    std::unordered_set<std::int64_t> seen;
    std::uint64_t total = 0;
    // insert().second is true only for the first sight of an id, so a chunk of 100 bytes listed
    // twice adds 100, not 200.
    for (const auto& e : reader.chunk_index()->entries())
      if (seen.insert(e.chunk_id).second) total += static_cast<std::uint32_t>(e.compressed_size);
    return total;
  }

  // Declared first because later members are initialised from it, and members are destroyed in
  // reverse order, so the directory outlives the servers that use it.
  testing_support::TempDir dir_{"orv-patch-request-real"};
  fs::path root_ = dir_ / "games" / "alpha";
  std::string a1_, a2_, c1_;
  std::optional<content_services::NginxServer> nginx_;
  std::optional<content_services::FaultServer> faults_;
  registry_double::RegistryDouble registry_{dir_.path()};
  // Has to stand before work_, which is built from it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  // context_ keeps a plain pointer to this pool, so the pool is declared before it and outlives
  // it.
  runtime::BlockingPool pool_{8};
  std::shared_ptr<RecordingPatcher> recorder_;
  std::shared_ptr<duskline::state::AppState> state_;
  duskline::operations::patch::PatchContext context_;
};

TEST_F(PatchRequestRealPatcher, InstallsChainsToANewVersionPausesAndConverges) {
  const std::string base = nginx_->http_url("");
  offer({{a(a1_), c()}}, {{a(a1_), c()}}, base);
  InstallMetadata m;
  m.product_id = uuid(kProduct);
  m.product_slug = "alpha";
  // Neither module has a manifest id, which makes this a first install.
  m.modules = {{uuid(kAId), std::nullopt, InstalledModuleState::Active}, {uuid(kGoneId), std::nullopt, InstalledModuleState::Active}};
  patch_road::write_install(state_->data_root, root_, m);

  // A first install: A from v1, C left to the background download.
  {
    // Created before the request starts, so that the first status is caught as well.
    patch_road::StateLog log(*state_, uuid(kProduct));
    auto done = start(false);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // The future can be ready before the log has received the last state, hence the extra wait.
    ASSERT_TRUE(patch_road::eventually([&] { return !log.seen().empty() && log.seen().back().state == ProductStatus::UpToDate; }));
    const auto statuses = log.statuses();
    EXPECT_EQ(statuses.front(), ProductStatus::CheckingForUpdate);
    EXPECT_EQ(statuses.back(), ProductStatus::UpToDate);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), ProductStatus::Updating), statuses.end());
    std::vector<std::uint64_t> downloaded;
    std::uint64_t combined_total = 0;
    for (const auto& s : log.seen()) {
      if (s.state == ProductStatus::Updating && s.progress) downloaded.push_back(s.progress->total_bytes_downloaded);
      if (s.download) combined_total = std::max(combined_total, s.download->total_bytes_to_download);
    }
    ASSERT_FALSE(downloaded.empty());
    // The byte count may stand still between two states but must never fall; the next check asks
    // that it also grew.
    EXPECT_TRUE(std::is_sorted(downloaded.begin(), downloaded.end()));
    EXPECT_GT(downloaded.back(), downloaded.front());
    // The combined download counted C's bytes besides A's.
    EXPECT_GE(combined_total, compressed_bytes(c1_));
  }
  EXPECT_TRUE(snapshot().game_ready);
  EXPECT_FALSE(snapshot().error);
  expect_same_tree(dir_ / "sample" / "v1", root_);
  EXPECT_TRUE(fs::exists(state_->data_root / "Metadata" / "alpha" / "alpha.db"));
  EXPECT_TRUE(fs::exists(state_->data_root / "Metadata" / "alpha" / "Manifests" / "alpha.a.manifest"));
  auto after = marker();
  // The vanished module is gone, and C is absent because the foreground patch did not install it.
  ASSERT_EQ(after.modules.size(), 1u);
  EXPECT_EQ(after.modules[0].module_id, uuid(kAId));
  EXPECT_EQ(after.modules[0].manifest_id, a1_);
  auto record = duskline::background_download::store::load_file(
      platform::posix_file_system(), duskline::background_download::store::record_path(state_->data_root, "alpha").value());
  // The first test is that the file could be read, the second that it held a record.
  ASSERT_TRUE(record && *record);
  ASSERT_EQ((*record)->modules.size(), 1u);
  EXPECT_EQ((*record)->modules[0].pinned_manifest_id, c1_);
  EXPECT_TRUE(state_->background.wake.has_permit());

  // v2 is announced when the completion asks: a second pass, repair off.
  offer({{a(a1_), c()}, {a(a2_), c()}}, {{a(a2_), c()}}, base);
  {
    runtime::log::CaptureScope capture;
    // With repair on, the first resolve still gives v1, which is already installed. The state
    // answer then names v2, so a second pass resolves v2.
    auto done = start(true);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // Exactly one line: after the second pass the announced version matches the installed one, so
    // no third pass follows.
    EXPECT_EQ(capture.sink().find("new version detected after patch; chaining").size(), 1u);
  }
  EXPECT_EQ(snapshot().state, ProductStatus::UpToDate);
  auto records = recorder_->records();
  // One record from the first install and two from this request, hence the indices 1 and 2 below.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[1].repair_before_update);
  EXPECT_FALSE(records[2].repair_before_update);
  expect_same_tree(dir_ / "sample" / "v2", root_);
  EXPECT_EQ(marker().modules.at(0).manifest_id, a2_);

  // Back to v1 through an endpoint that holds its answers back: paused while
  // waiting, no error; a new request over nginx converges.
  offer({{a(a1_), c()}}, {{a(a1_), c()}}, faults_->url("/slow-headers/3"));
  {
    runtime::log::CaptureScope capture;
    auto done = start(false);
    ASSERT_TRUE(patch_road::eventually([&] { return snapshot().state == ProductStatus::Updating; }));
    // A hit on the manifest proves that the request is already waiting at the endpoint. Pausing on
    // the Updating status alone could come before anything was sent.
    ASSERT_TRUE(patch_road::eventually([&] { return faults_->hits("/slow-headers/3/manifests/" + a1_ + ".manifest") > 0; }));
    patch_road::pause_patch(*state_, uuid(kProduct));
    // The pause ends the whole task, so the future becomes ready instead of staying open until a
    // resume.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(snapshot().state, ProductStatus::Paused);
    EXPECT_FALSE(snapshot().error);
    EXPECT_FALSE(capture.sink().find("foreground patch request paused").empty());
  }
  offer({{a(a1_), c()}}, {{a(a1_), c()}}, base);
  auto done = start(false);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(snapshot().state, ProductStatus::UpToDate);
  // Going back from v2 also checks that no file found only in v2 stays behind.
  expect_same_tree(dir_ / "sample" / "v1", root_);
}

}  // namespace patch_request_real_test
