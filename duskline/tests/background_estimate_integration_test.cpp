// The background estimate against manifests served by the fault server, and
// the combined download that it feeds: what is pending, what the cached
// manifest already holds, the base URLs tried in turn, the cache that saves
// a second download, and the pass opened, closed and filled in.

#include "duskline/operations/patch/background_estimate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "duskline/background_download/store.hpp"
#include "duskline/operations/patch/background.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "runtime/log.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/manifest_writer/writer.hpp"
#include "testing/support/command.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace background_estimate_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace estimate_ns = duskline::operations::patch::background_estimate;
using duskline::background_download::BackgroundModuleRecord;
using duskline::background_download::BackgroundRecord;
using duskline::registry_client::EndpointGroup;
using duskline::registry_client::ResolvedModule;
using duskline::registry_client::ResolveResponse;
using estimate_ns::BackgroundEstimate;
using runtime::Uuid;

// Repeats the character in the first group of the id, so it must be a hexadecimal digit; otherwise
// the parse fails and value() throws while the constants are being built.
Uuid id(char c) { return Uuid::parse(std::string(8, c) + "-0000-4000-8000-000000000000").value(); }
const Uuid kProduct = id('f'), kGroup = id('9'), kC = id('c'), kD = id('d');

// A signed manifest of bundles only, written to content/manifests/<ID>.manifest.
struct Written {
  // The id as a number, as the 16 upper-case hex digits used in file names and URLs, and the
  // signed bytes from which a test can also make a cached copy.
  std::uint64_t id = 0;
  std::string hex;
  manifest_writer::Bytes bytes;
};

// Two io_contexts keep the sides apart: io_ runs on its own thread and carries the agent state
// with its tasks, while io2_ is turned by the test's thread for its direct calls. A test can
// therefore block on a call, or sleep, while a task goes on.
class BackgroundEstimateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key pair is made anew for each test. Its public half goes to the file that the state's
    // options name, so it matches the signature on the manifests made by write().
    const auto der = key_.public_der();
    testing_support::write_file(dir_ / "pub.der", std::string(der.begin(), der.end()));
    fs::create_directories(dir_ / "content" / "manifests");
    faults_.emplace(dir_ / "content", dir_ / "faults");
    // The work guard was made with the members, so run() does not return at once although nothing
    // has been posted yet.
    thread_ = std::thread([this] { io_.run(); });
    agent_fixture::Options options;
    options.manifest_public_key = dir_ / "pub.der";
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    state_->patch_state->channel(kProduct.bytes);
  }
  void TearDown() override {
    // The order matters: the state goes first while its executor still runs, then the guard, since
    // run() could not return with it in place, and then the join, without which destroying the
    // thread would end the program.
    state_.reset();
    work_.reset();
    thread_.join();
  }

  Written write(std::vector<patcher::patch::Bundle> bundles) {
    patcher::patch::Manifest m;
    m.bundles = std::move(bundles);
    Written w;
    w.bytes = manifest_writer::write_manifest(m, {.signer = &key_});
    // The id is read back from the finished bytes with the real reader, so the file name agrees
    // with what the code under test finds in the manifest.
    patcher::patch::PatchManifestReader reader(std::make_shared<const std::vector<std::uint8_t>>(w.bytes), std::nullopt, 0);
    EXPECT_TRUE(reader.load());
    w.id = reader.manifest_id();
    w.hex = fmt::format("{:016X}", w.id);
    testing_support::write_file(dir_ / "content" / "manifests" / (w.hex + ".manifest"), std::string(w.bytes.begin(), w.bytes.end()));
    return w;
  }

  ResolveResponse resolution(std::vector<ResolvedModule> background, std::vector<std::string> bases) {
    ResolveResponse r;
    r.product_id = kProduct;
    r.product_slug = "alpha";
    // The one group has the id that module() gives its modules, which is how a module finds its
    // base URLs. They are tried in the order given here.
    r.endpoint_groups = {EndpointGroup{kGroup, std::move(bases)}};
    r.background_modules = std::move(background);
    return r;
  }
  static ResolvedModule module(Uuid module_id, std::string slug, std::string manifest) {
    ResolvedModule m;
    m.module_id = module_id;
    m.module_slug = std::move(slug);
    m.manifest_id = std::move(manifest);
    m.endpoint_group_id = kGroup;
    m.background = true;
    return m;
  }
  void save_record(BackgroundRecord record) {
    auto path = duskline::background_download::store::record_path(state_->data_root, "alpha").value();
    ASSERT_TRUE(testing_support::run_on(io2_, duskline::background_download::store::save(pool_, path, std::move(record))));
  }
  void cache_manifest(const std::string& slug, const Written& w) {
    auto path = duskline::background_download::store::cached_manifest_path(state_->data_root, "alpha", slug).value();
    testing_support::write_file(path, std::string(w.bytes.begin(), w.bytes.end()));
  }
  std::optional<BackgroundEstimate> estimate(const ResolveResponse& r) {
    return testing_support::run_on(io2_, estimate_ns::estimate(*state_, pool_, r, {}));
  }
  std::string ok_base() const { return faults_->url("/ok"); }
  // Counts requests under /ok alone; those sent to the failing bases are not in it.
  int manifest_hits(const Written& w) const { return faults_->hits("/ok/manifests/" + w.hex + ".manifest"); }

  testing_support::TempDir dir_{"orv-background-estimate"};
  manifest_writer::KeyPair key_ = manifest_writer::KeyPair::generate();
  // Optional because the content folder must exist before the server is started on it in SetUp.
  std::optional<content_services::FaultServer> faults_;
  asio::io_context io_;
  asio::io_context io2_;  // where the test's own calls run
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  runtime::BlockingPool pool_{4};
  std::shared_ptr<duskline::state::AppState> state_;
};

// Chunk 1 is listed in two bundles; it counts once.
std::vector<patcher::patch::Bundle> new_bundles() { return {{0x10, 0, {{1, 100, 250}, {2, 50, 90}}}, {0x11, 0, {{1, 100, 250}, {3, 7, 9}}}}; }

TEST_F(BackgroundEstimateTest, NothingPendingIsNoneNotZero) {
  const auto w = write(new_bundles());
  EXPECT_EQ(estimate(resolution({}, {ok_base()})), std::nullopt);
  // The record says the module is downloaded at this manifest (written in
  // lower case: the ids compare as numbers).
  save_record({{{kC, "c", w.hex, "0x" + fmt::format("{:x}", w.id)}}, {}, {}, std::nullopt});
  runtime::log::CaptureScope capture;
  EXPECT_EQ(estimate(resolution({module(kC, "c", w.hex)}, {ok_base()})), std::nullopt);
  // The record settles it before anything is fetched: the answer is none without a single request.
  // The check of the log below shows that it is not the none of a failure.
  EXPECT_EQ(manifest_hits(w), 0);
  EXPECT_TRUE(capture.sink().find("estimating the background download failed: ").empty());
}

TEST_F(BackgroundEstimateTest, CountsNewChunksOnceAgainstTheCachedManifest) {
  // Shares chunk 2 with the new manifest and has chunk 9 to itself. Just the shared one may be
  // subtracted: 157 - 50 = 107 and 349 - 90 = 259. Chunk 9 must change nothing.
  const auto old = write({{0x20, 0, {{2, 50, 90}, {9, 1, 1}}}});
  const auto fresh = write(new_bundles());
  const auto r = resolution({module(kC, "c", fresh.hex)}, {faults_->url("/ok//")});  // "//" stripped
  struct Case {
    const char* name;
    std::optional<BackgroundRecord> record;
    std::optional<Written> cached;
    // The full figures come from chunks 1, 2 and 3 counted once: 100 + 50 + 7 = 157 and 250 + 90 +
    // 9 = 349. Counting chunk 1 in both bundles would give 257 and 599.
    BackgroundEstimate expected;
  } cases[] = {
      {"module missing from the record", BackgroundRecord{}, std::nullopt, {157, 349}},
      {"recorded without a download", BackgroundRecord{{{kC, "c", fresh.hex, std::nullopt}}, {}, {}, std::nullopt}, old, {157, 349}},
      {"cached manifest absent", BackgroundRecord{{{kC, "c", fresh.hex, old.hex}}, {}, {}, std::nullopt}, std::nullopt, {157, 349}},
      {"cached manifest of another id", BackgroundRecord{{{kC, "c", fresh.hex, old.hex}}, {}, {}, std::nullopt}, fresh, {157, 349}},
      {"old chunks subtracted", BackgroundRecord{{{kC, "c", fresh.hex, old.hex}}, {}, {}, std::nullopt}, old, {107, 259}},
  };
  for (const auto& c : cases) {
    // The module and its manifest are the same in all the cases, so an estimate kept from the one
    // before would be given back without looking at the record.
    state_->background.estimates.with([](auto& m) { m.clear(); });
    fs::remove_all(state_->data_root / "Metadata");
    if (c.record) save_record(*c.record);
    if (c.cached) cache_manifest("c", *c.cached);
    runtime::log::CaptureScope capture;
    EXPECT_EQ(estimate(r), c.expected) << c.name;
    // A cached manifest that is absent or of another id leads to the full amount without a
    // warning; it is not an error.
    EXPECT_TRUE(capture.sink().find("estimating the background download failed: ").empty()) << c.name;
  }
}

TEST_F(BackgroundEstimateTest, TriesBaseUrlsInTurnAndReportsTheLastFailure) {
  const auto w = write(new_bundles());
  {
    runtime::log::CaptureScope capture;
    const auto r = resolution({module(kC, "c", w.hex)},
                              {faults_->url("/status/404/a"), faults_->url("/status/404/b"), ok_base()});
    // The third base answers, so the two failures before it cost nothing in the result and leave
    // no warning.
    EXPECT_EQ(estimate(r), (BackgroundEstimate{157, 349}));
    for (const auto& e : capture.sink().events())
      EXPECT_FALSE(e.level == runtime::log::Level::Warn && e.target == estimate_ns::kTarget) << e.message;
  }
  runtime::log::CaptureScope capture;
  // The id is given as "ff" and appears as 16 upper-case digits in the message and the URL, so it
  // is parsed as a number and formatted again.
  const auto r = resolution({module(kD, "d", "ff")}, {faults_->url("/status/404/a"), faults_->url("/status/404/b")});
  EXPECT_EQ(estimate(r), std::nullopt);
  std::vector<std::string> failures;
  for (const auto& e : capture.sink().events())
    if (e.level == runtime::log::Level::Warn && e.target == estimate_ns::kTarget) failures.push_back(e.message);
  // One warning for the whole estimate, not one for each base, and it carries the URL of the last
  // base tried.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("estimating the background download failed: downloading manifest 00000000000000FF: "))
      << failures[0];
  EXPECT_NE(failures[0].find("/status/404/b/manifests/00000000000000FF.manifest"), std::string::npos) << failures[0];
}

TEST_F(BackgroundEstimateTest, RepeatsComeFromTheCacheAChangedManifestReplacesItsEntry) {
  const auto first = write(new_bundles());
  const auto second = write({{0x30, 0, {{4, 10, 20}}}});
  EXPECT_EQ(estimate(resolution({module(kC, "c", first.hex)}, {ok_base()})), (BackgroundEstimate{157, 349}));
  EXPECT_EQ(estimate(resolution({module(kC, "c", first.hex)}, {ok_base()})), (BackgroundEstimate{157, 349}));
  EXPECT_EQ(manifest_hits(first), 1);
  // The same module at another manifest must not get the kept 157 and 349. The new chunk alone
  // gives 10 and 20, and the size of one below shows that the old entry was replaced, not joined
  // by a second.
  EXPECT_EQ(estimate(resolution({module(kC, "c", second.hex)}, {ok_base()})), (BackgroundEstimate{10, 20}));
  EXPECT_EQ(state_->background.estimates.with([](auto& m) { return m.size(); }), 1u);
  // Two modules add up; the cached one costs no request.
  EXPECT_EQ(estimate(resolution({module(kC, "c", second.hex), module(kD, "d", first.hex)}, {ok_base()})),
            (BackgroundEstimate{167, 369}));
  EXPECT_EQ(manifest_hits(second), 1);
  // The first manifest is fetched again for module d, since the entry made for it under module c
  // was replaced. The sums are 10 + 157 = 167 and 20 + 349 = 369.
  EXPECT_EQ(manifest_hits(first), 2);
}

TEST_F(BackgroundEstimateTest, UnreadableRecordOrCachedManifestEndsInNone) {
  const auto w = write(new_bundles());
  const auto r = resolution({module(kC, "c", w.hex)}, {ok_base()});
  // The record names a downloaded manifest, which is what makes the estimate open the cached file
  // at all.
  save_record({{{kC, "c", w.hex, "00000000000000AA"}}, {}, {}, std::nullopt});
  const auto cached = duskline::background_download::store::cached_manifest_path(state_->data_root, "alpha", "c").value();
  testing_support::write_file(cached, "not a manifest");
  {
    runtime::log::CaptureScope capture;
    // A cached file that exists but does not load ends the estimate, unlike an absent one, after
    // which the whole download is counted.
    EXPECT_EQ(estimate(r), std::nullopt);
    bool found = false;
    for (const auto& e : capture.sink().events())
      found = found || e.message.starts_with("estimating the background download failed: loading manifest " + cached.string());
    EXPECT_TRUE(found);
  }
  const auto record = duskline::background_download::store::record_path(state_->data_root, "alpha").value();
  testing_support::write_file(record, "{");
  runtime::log::CaptureScope capture;
  EXPECT_EQ(estimate(r), std::nullopt);
  bool found = false;
  for (const auto& e : capture.sink().events())
    found = found || e.message.starts_with("estimating the background download failed: parsing background record");
  EXPECT_TRUE(found);
}

// The combined download: the pass closed when nothing is outstanding, opened
// and filled in by the estimate task otherwise.
TEST_F(BackgroundEstimateTest, CombinedDownloadOpensClosesAndFillsThePass) {
  namespace bg = duskline::operations::patch::background;
  const auto w = write(new_bundles());
  auto r = resolution({module(kC, "c", w.hex)}, {ok_base()});
  ResolvedModule fore = module(id('a'), "a", "0000000000000001");
  // module() marks what it makes as background, so the flag is turned off for the one listed among
  // the foreground modules.
  fore.background = false;
  r.modules = {fore};
  auto open = [&](const ResolveResponse& res) {
    return testing_support::run_on(io2_, bg::open_combined_download(state_, pool_, res));
  };
  auto download = [&] { return state_->patch_state->snapshot(kProduct.bytes).download; };

  ASSERT_TRUE(open(r));
  // The opening does not wait for the estimate: a task fills it in from the other thread, so the
  // test looks again until the figure is there or 30 s have gone by.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(download() && download()->total_bytes_to_download == 157) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(download());
  EXPECT_EQ(download()->total_bytes_to_download, 157u);
  auto pass = state_->patch_state->download_pass_snapshot(kProduct.bytes);
  ASSERT_TRUE(pass);
  // The 157 is the background module's share, chunks 1, 2 and 3 once. The foreground module adds
  // nothing to the total at this point.
  EXPECT_EQ(pass->background_remaining_bytes, 157u);
  EXPECT_EQ(pass->target, bg::target_map(r));

  // Opened again: the pass and its estimate stay, no task asks again.
  state_->background.estimates.with([](auto& m) { m.clear(); });
  // With the kept estimates gone, a second estimate would have to fetch the manifest again, and
  // the hit count below would show it.
  ASSERT_TRUE(open(r));
  EXPECT_EQ(state_->patch_state->download_pass_snapshot(kProduct.bytes), pass);
  // Gives a task that should not exist some time to make its request; without the pause the count
  // could be read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(manifest_hits(w), 1);

  // Downloaded at its manifest: the pass is closed and the progress cleared.
  save_record({{{kC, "c", w.hex, w.hex}}, {}, {}, std::nullopt});
  // The record now has the module at its manifest, so nothing is outstanding, and the call
  // succeeds by closing the pass it opened before.
  ASSERT_TRUE(open(r));
  EXPECT_FALSE(state_->patch_state->download_pass_snapshot(kProduct.bytes));
  EXPECT_FALSE(download());
  // No background modules at all: closed too.
  ASSERT_TRUE(open(resolution({}, {ok_base()})));
  EXPECT_FALSE(state_->patch_state->download_pass_snapshot(kProduct.bytes));

  // A record that cannot be read fails the opening.
  const auto record = duskline::background_download::store::record_path(state_->data_root, "alpha").value();
  testing_support::write_file(record, "[1");
  // Here the unreadable record is returned to the caller as a failure, while estimate() turns it
  // into none and a warning.
  EXPECT_FALSE(open(r));
}

}  // namespace background_estimate_test
