// The version monitor's passes against the registry double with a patcher
// whose checks are scripted, on a clock moved by hand: when a full check
// runs, what a failed one falls back to, results a state change overtook,
// the marker's stale modules, a product whose first state the start-up
// seeding is making, a busy worker and a product listed twice; and
// the loop's pass again once a registry token arrives.

#include "duskline/version_monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/operations/patch/check.hpp"
#include "duskline/state/installs_file.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "duskline/tests/support/recording_checker.hpp"
#include "runtime/async/task.hpp"
#include "runtime/log.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace version_monitor_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using duskline::install_metadata::InstalledModuleState;
using duskline::install_metadata::InstallMetadata;
using duskline::patch_state::DownloadEstimate;
using duskline::patch_state::ProductStatus;
using duskline::patcher_worker::CheckOutcome;
using patch_road::Module;
using runtime::Uuid;
using namespace std::chrono_literals;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const Module kA{"aaaaaaaa-0000-4000-8000-000000000001", "a", "00000000000000A1", false};
const Module kB{"bbbbbbbb-0000-4000-8000-000000000002", "b", "00000000000000B1", false};

Uuid uuid(const std::string& text) { return Uuid::parse(text).value(); }

CheckOutcome planned(std::uint64_t compressed, std::uint64_t uncompressed) {
  CheckOutcome o;
  o.plan.emplace();
  o.plan->download_compressed_bytes = compressed;
  o.plan->download_uncompressed_bytes = uncompressed;
  if (compressed + uncompressed > 0) o.plan->file_plans.emplace_back();
  return o;
}

class VersionMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    agent_fixture::Options options;
    options.registry_url = registry_.base_url();
    options.patcher = checker_;
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    monitor_.context = {state_, &pool_};
    monitor_.clock = &clock_;
  }
  void TearDown() override {
    monitor_.context = {};
    state_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // The marker lists `installed` (A at A1, B at B1 by default); the
  // registry's manifest state lists `listed`.
  void install(const std::vector<Module>& listed, const fs::path& root, std::vector<Module> installed = {kA, kB}) {
    registry_.catalogue(patch_road::catalogue(kProduct, "alpha", {kA, kB}, {listed}, {listed}, {registry_.base_url()}).dump());
    InstallMetadata m;
    m.product_id = uuid(kProduct);
    m.product_slug = "alpha";
    for (const auto& i : installed) m.modules.push_back({uuid(i.id), i.manifest_id, InstalledModuleState::Active});
    patch_road::write_install(state_->data_root, root, m);
  }
  void poll() {
    auto polled = testing_support::run_on(io2_, duskline::version_monitor::poll_once(monitor_));
    ASSERT_TRUE(polled) << polled.error().alternate();
  }
  duskline::patch_state::ProductState snapshot() const { return state_->patch_state->snapshot(uuid(kProduct).bytes); }
  bool has_cell() const { return state_->patch_state->find_channel(uuid(kProduct).bytes) != nullptr; }
  std::size_t manifest_state_reads() const { return registry_.count("GET", "/v1/products/" + kProduct + "/manifest-state"); }
  std::string marker_text() const {
    std::ifstream in(duskline::install_metadata::marker_path(root_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempDir dir_{"orv-version-monitor"};
  fs::path root_ = dir_ / "games" / "alpha";
  registry_double::RegistryDouble registry_{dir_.path()};
  std::shared_ptr<recording_checker::RecordingChecker> checker_ = std::make_shared<recording_checker::RecordingChecker>();
  runtime::ManualClock clock_{1000s};
  asio::io_context io_;
  asio::io_context io2_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  runtime::BlockingPool pool_{4};
  std::shared_ptr<duskline::state::AppState> state_;
  duskline::version_monitor::VersionMonitor monitor_;
};

TEST_F(VersionMonitor, FullChecksOnTheFirstPassThenEveryHalfHour) {
  install({kA, kB}, root_);
  poll();
  EXPECT_EQ(snapshot().state, ProductStatus::UpToDate);
  EXPECT_FALSE(snapshot().download_estimate);
  EXPECT_EQ(checker_->checks().size(), 1u);

  clock_.advance(1799s);
  poll();
  EXPECT_EQ(checker_->checks().size(), 1u);
  clock_.advance(1s);
  poll();
  EXPECT_EQ(checker_->checks().size(), 2u);

  // Out of date by a check: the estimate comes with it and stays without
  // further checks while the fingerprint holds.
  clock_.advance(1800s);
  checker_->script({[] { return planned(10, 20); }});
  poll();
  EXPECT_EQ(snapshot().state, ProductStatus::OutOfDate);
  EXPECT_EQ(snapshot().download_estimate, (DownloadEstimate{10, 20}));
  clock_.advance(3600s);
  poll();
  EXPECT_EQ(checker_->checks().size(), 3u);
  EXPECT_EQ(snapshot().download_estimate, (DownloadEstimate{10, 20}));
}

TEST_F(VersionMonitor, AFailedCheckFallsBackWithoutAnEstimate) {
  install({kA, kB}, root_);
  struct Case {
    const char* name;
    recording_checker::RecordingChecker::Reply reply;
    ProductStatus status;
  };
  const std::vector<Case> cases = {
      {"download failed",
       [] { return std::unexpected(patcher::patch::PatcherError(patcher::patch::PatcherError::Download{{patcher::patch::download_failure::HttpStatus{503, "u"}}})); },
       ProductStatus::UpToDate},
      {"io error", [] { return std::unexpected(patcher::patch::PatcherError::io(runtime::IoError{runtime::IoErrorKind::Other, ENOENT, "gone"})); },
       ProductStatus::OutOfDate},
  };
  runtime::log::CaptureScope capture;
  for (const auto& c : cases) {
    // Each pass sees the product new: the monitor forgets it in between.
    monitor_.memory = {};
    checker_->script({c.reply});
    poll();
    EXPECT_EQ(snapshot().state, c.status) << c.name;
    EXPECT_FALSE(snapshot().download_estimate) << c.name;
    EXPECT_FALSE(snapshot().error) << c.name;
  }
  EXPECT_EQ(capture.sink().find("version monitor check failed; falling back to coarse status").size(), 2u);
}

TEST_F(VersionMonitor, AResultTheStateOvertookIsDiscarded) {
  install({kA, kB}, root_);
  checker_->script({[this] {
    state_->patch_state->mark_estimate_pending(uuid(kProduct).bytes);
    return planned(10, 20);
  }});
  runtime::log::CaptureScope capture;
  poll();
  EXPECT_TRUE(capture.sink().contains("discarding version check because product state changed"));
  EXPECT_FALSE(snapshot().download_estimate);
}

TEST_F(VersionMonitor, AProductBeingSeededWaitsForItsSeedAndKeepsWhatTheSeedFound) {
  install({kA, kB}, root_);
  // The start-up seeding holds the product's lock while its own check runs
  // (here: the test holds it and finds the install out of date).
  auto seeding = state_->seed_lock(kProduct)->try_lock();
  ASSERT_TRUE(seeding);
  auto polled = std::async(std::launch::async, [this] {
    return testing_support::run_on(io2_, duskline::version_monitor::poll_once(monitor_));
  });
  // Without its turn the pass would check beside the seed: a busy patcher
  // made its fallback "up to date" the product's first state.
  EXPECT_EQ(polled.wait_for(300ms), std::future_status::timeout);
  state_->patch_state->ensure_entry(uuid(kProduct).bytes, ProductStatus::OutOfDate, std::nullopt);
  seeding.reset();
  auto result = polled.get();
  ASSERT_TRUE(result) << result.error().alternate();
  EXPECT_EQ(snapshot().state, ProductStatus::OutOfDate);
  EXPECT_TRUE(checker_->checks().empty());
}

TEST_F(VersionMonitor, StaleModulesLeaveTheMarkerUnlessTheAnswerListsNone) {
  // The registry lists no modules: the marker stays as it is.
  install({}, root_);
  const auto before = marker_text();
  poll();
  EXPECT_EQ(marker_text(), before);

  // The registry dropped B.
  install({kA}, root_);
  state_->registry->invalidate_all();
  runtime::log::CaptureScope capture;
  poll();
  const auto reconciled = capture.sink().find("version monitor: reconciled stale modules from .ok");
  ASSERT_EQ(reconciled.size(), 1u);
  const auto marker = duskline::install_metadata::load_install_metadata_file_blocking(
                          platform::posix_file_system(), duskline::install_metadata::marker_path(root_))
                          .value()
                          .value();
  ASSERT_EQ(marker.modules.size(), 1u);
  EXPECT_EQ(marker.modules[0].module_id, uuid(kA.id));
}

TEST_F(VersionMonitor, ABusyWorkerSkipsThePassAndAProductListedTwiceIsHandledOnce) {
  install({kA, kB}, root_);
  // A second root naming the same product.
  install({kA, kB}, dir_ / "games" / "again");
  testing_support::write_file(duskline::state::installs_file_path(state_->data_root),
                              duskline::state::serialize_installs({root_.string(), (dir_ / "games" / "again").string()}).value());
  checker_->hold_next();
  auto held = asio::co_spawn(io_, duskline::operations::patch::check::check(monitor_.context, uuid(kProduct)), asio::use_future);
  ASSERT_TRUE(patch_road::eventually([&] { return checker_->holding(); }));
  const auto reads = manifest_state_reads();
  poll();
  EXPECT_EQ(manifest_state_reads(), reads);
  EXPECT_FALSE(has_cell());
  checker_->release();
  ASSERT_TRUE(held.get());

  poll();
  EXPECT_EQ(checker_->checks().size(), 2u);  // the held one and one of the pass
  EXPECT_EQ(snapshot().state, ProductStatus::UpToDate);
}

// The agent starts before the launcher hands over the token: the pass it
// began without one runs again as soon as the token is stored, not at the
// next tick two minutes later, over the products a client already follows
// (one without a state is left to the seed of its first client).
TEST_F(VersionMonitor, APassWithoutATokenRunsAgainOnceOneIsStored) {
  state_->registry_token->write("");
  const auto other = uuid("cccccccc-0000-4000-8000-000000000003");
  state_->patch_state->ensure_entry(uuid(kProduct).bytes, ProductStatus::UpToDate, std::nullopt);
  checker_->script({[] { return planned(10, 20); }});
  // The first pass reads an installs file it cannot parse, so it shows.
  testing_support::write_file(duskline::state::installs_file_path(state_->data_root), "not json");
  runtime::log::CaptureScope capture;
  const struct Stop {
    runtime::CancellationToken token;
    ~Stop() { token.cancel(); }
  } stop;
  auto loop =
      runtime::async::co_spawn(io_.get_executor(), duskline::version_monitor::monitor_loop(monitor_.context, stop.token), asio::use_future);
  ASSERT_TRUE(patch_road::eventually([&] { return capture.sink().contains("invalid installs file; treating as empty"); }));
  install({kA, kB}, root_);
  // A second product, installed too, that no client asked about.
  InstallMetadata m;
  m.product_id = other;
  m.product_slug = "beta";
  m.modules.push_back({uuid(kA.id), kA.manifest_id, InstalledModuleState::Active});
  const auto beta = dir_ / "games" / "beta";
  fs::create_directories(beta);
  testing_support::write_file(duskline::install_metadata::marker_path(beta), duskline::install_metadata::serialize_install_metadata(m).value());
  testing_support::write_file(duskline::state::installs_file_path(state_->data_root),
                              duskline::state::serialize_installs({root_.string(), beta.string()}).value());
  state_->registry_token->write("tok");
  // The status and then the estimate are stored, one after the other.
  EXPECT_TRUE(patch_road::eventually([&] {
    const auto s = snapshot();
    return s.state == ProductStatus::OutOfDate && s.download_estimate;
  }));
  EXPECT_EQ(snapshot().download_estimate, (DownloadEstimate{10, 20}));
  EXPECT_EQ(manifest_state_reads(), 1u);
  EXPECT_FALSE(state_->patch_state->find_channel(other.bytes));
  EXPECT_EQ(registry_.count("GET", "/v1/products/" + other.to_string() + "/manifest-state"), 0u);
  stop.token.cancel();
  loop.get();
}

}  // namespace version_monitor_test
