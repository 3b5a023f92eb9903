// The download-estimate backfill against the registry double with a patcher
// whose checks are scripted: one task per product with an outdated result
// discarded and retried, giving way to a busy worker, a repair's zero
// estimate, a start-up preparation that a new registry token outdated, and
// a failed check that reads of the state do not start again until the state
// or the token changes, and a preparation whose task never delivered.

#include "duskline/download_estimate_backfill/backfill.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/operations/patch/check.hpp"
#include "duskline/tests/support/agent_fixture.hpp"
#include "duskline/tests/support/patch_road.hpp"
#include "duskline/tests/support/recording_checker.hpp"
#include "runtime/log.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/temp_dir.hpp"

namespace estimate_backfill_test {

namespace asio = boost::asio;
namespace backfill = duskline::download_estimate_backfill;
using duskline::install_metadata::InstalledModuleState;
using duskline::install_metadata::InstallMetadata;
using duskline::patch_state::DownloadEstimate;
using duskline::patch_state::ProductStatus;
using duskline::patcher_worker::CheckOutcome;
using patch_road::Module;
using runtime::Uuid;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
// The module id matches the one SetUp records as installed, but the manifests differ: the
// catalogue is built with ...A1 while the install record says ...A0.
const Module kA{"aaaaaaaa-0000-4000-8000-000000000001", "a", "00000000000000A1", false};

// value() throws on text that does not parse, so a mistyped constant stops the test here instead
// of yielding an id.
Uuid uuid(const std::string& text) { return Uuid::parse(text).value(); }

// Fills the plan and leaves repair untouched, unlike the outcome scripted in the repair test. The
// two counts come back in the same order as the DownloadEstimate: planned(30, 40) is expected as
// {30, 40}.
CheckOutcome planned(std::uint64_t compressed, std::uint64_t uncompressed) {
  CheckOutcome o;
  o.plan.emplace();
  o.plan->download_compressed_bytes = compressed;
  o.plan->download_uncompressed_bytes = uncompressed;
  o.plan->file_plans.emplace_back();
  return o;
}

class EstimateBackfill : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop threads start before any work is posted. They stay in run() because work_ was made
    // with the fixture and counts as outstanding work; without it run() could return at once and
    // later coroutines would not be served.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    agent_fixture::Options options;
    options.registry_url = registry_.base_url();
    options.patcher = checker_;
    state_ = agent_fixture::make_app_state(dir_ / "data", io_.get_executor(), options);
    context_ = {state_, &pool_};
    registry_.catalogue(patch_road::catalogue(kProduct, "alpha", {kA}, {{kA}}, {{kA}}, {registry_.base_url()}).dump());
    InstallMetadata m;
    m.product_id = product_id_;
    m.product_slug = "alpha";
    m.modules = {{uuid(kA.id), "00000000000000A0", InstalledModuleState::Active}};
    patch_road::write_install(state_->data_root, dir_ / "games" / "alpha", m);
  }
  // The order matters. The context and the state are let go while the loop still turns, then the
  // guard is released so that run() can return, and the threads are joined last. Joining before
  // work_.reset() would block forever, and leaving a thread unjoined would end the process in its
  // destructor.
  void TearDown() override {
    context_ = {};
    state_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  void spawn(std::optional<backfill::startup_preparation::StartupPreparation> preparation = std::nullopt) {
    backfill::spawn(io_.get_executor(), context_, product_id_, std::move(preparation));
  }
  // Reads the set inside with(), and an empty set is taken as "no backfill left". It does not look
  // at the product, which is enough here since the tests backfill a single one.
  bool running() {
    return state_->estimate_backfills.with([](auto& set) { return !set.empty(); });
  }
  bool ended() { return patch_road::eventually([&] { return !running(); }); }
  duskline::patch_state::ProductState snapshot() const { return state_->patch_state->snapshot(product_id_.bytes); }

  testing_support::TempDir dir_{"orv-estimate-backfill"};
  registry_double::RegistryDouble registry_{dir_.path()};
  std::shared_ptr<recording_checker::RecordingChecker> checker_ = std::make_shared<recording_checker::RecordingChecker>();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  // Declared after io_, so it is destroyed first and its threads cannot outlive the loop.
  runtime::BlockingPool pool_{4};
  std::shared_ptr<duskline::state::AppState> state_;
  duskline::operations::patch::PatchContext context_;
  Uuid product_id_ = uuid(kProduct);
};

TEST_F(EstimateBackfill, OneTaskPerProductAndAnOutdatedResultIsRetried) {
  runtime::log::CaptureScope capture;
  state_->patch_state->mark_estimate_pending(product_id_.bytes);
  // Holding the first check opens a window in which the state can change under it. Its result (1,
  // 2) then belongs to an older state and must be discarded, and the retry takes the second
  // scripted result, (30, 40).
  checker_->hold_next();
  checker_->script({[] { return planned(1, 2); }, [] { return planned(30, 40); }});
  spawn();
  ASSERT_TRUE(patch_road::eventually([&] { return checker_->holding(); }));
  // A second change while the first check runs: no second task.
  state_->patch_state->mark_estimate_pending(product_id_.bytes);
  spawn();
  checker_->release();
  ASSERT_TRUE(ended());
  // Two checks are the held one and its retry. The estimate below must be the retry's; {1, 2}
  // would mean that the outdated result had been stored.
  EXPECT_EQ(checker_->checks().size(), 2u);
  EXPECT_TRUE(capture.sink().contains("discarding download estimate because product state changed"));
  EXPECT_EQ(snapshot().state, ProductStatus::OutOfDate);
  EXPECT_EQ(snapshot().download_estimate, (DownloadEstimate{30, 40}));
}

TEST_F(EstimateBackfill, WaitsForABusyWorkerAndEndsWhenNoLongerNeeded) {
  runtime::log::CaptureScope capture;
  checker_->hold_next();
  // Another check holds the worker.
  auto busy = asio::co_spawn(io_,
                             duskline::operations::patch::check::execute_check(context_, {}, uuid("0a1b2c3d-4e5f-4a6b-8c7d-000000000002"), nullptr,
                                                                               duskline::patcher_worker::WorkerOperationOrigin::Background),
                             asio::use_future);
  // The other product's check must own the worker before the backfill is spawned, otherwise the
  // backfill could take the held check itself and not find the worker busy.
  ASSERT_TRUE(patch_road::eventually([&] { return checker_->holding(); }));
  state_->patch_state->mark_estimate_pending(product_id_.bytes);
  spawn();
  ASSERT_TRUE(patch_road::eventually(
      [&] { return capture.sink().contains("skipping download estimate backfill because patcher worker is busy"); }));
  // The user's patch made the product current meanwhile.
  state_->patch_state->set_status(product_id_.bytes, ProductStatus::UpToDate);
  checker_->release();
  busy.get();
  ASSERT_TRUE(ended());
  // The single check is the other product's. The backfill saw on its next attempt that the product
  // is UpToDate and ended without a check of its own, so no estimate is stored either.
  EXPECT_EQ(checker_->checks().size(), 1u);
  EXPECT_FALSE(snapshot().download_estimate);
}

TEST_F(EstimateBackfill, ARepairWithNothingToFetchEstimatesZero) {
  state_->patch_state->mark_estimate_pending(product_id_.bytes);
  checker_->script({[] {
    CheckOutcome o;
    o.repair.emplace();
    return o;
  }});
  spawn();
  ASSERT_TRUE(ended());
  // The script holds one outcome, the repair without a plan, yet a second check follows it. The
  // result is a stored estimate of {0, 0}, which differs from having no estimate, and the product
  // stays OutOfDate.
  EXPECT_EQ(checker_->checks().size(), 2u);
  EXPECT_EQ(snapshot().state, ProductStatus::OutOfDate);
  EXPECT_EQ(snapshot().download_estimate, (DownloadEstimate{0, 0}));
}

TEST_F(EstimateBackfill, APreparationANewTokenOutdatedIsDroppedAndPreparedAfresh) {
  runtime::log::CaptureScope capture;
  state_->patch_state->mark_estimate_pending(product_id_.bytes);
  auto preparation = backfill::startup_preparation::start(io_.get_executor(), context_, product_id_);
  // The token changes between the start of the preparation and its use by the backfill, so the
  // prepared work belongs to the old token by the time spawn receives it.
  state_->registry_token->write("a newer token");
  checker_->script({[] { return planned(5, 6); }});
  spawn(std::move(preparation));
  ASSERT_TRUE(ended());
  const auto yielded = capture.sink().find("download estimate backfill yielded to another patcher operation");
  ASSERT_EQ(yielded.size(), 1u);
  // One yield in the log and one check: the dropped preparation did not reach the checker, and the
  // scripted (5, 6) went to the attempt prepared afresh.
  EXPECT_EQ(checker_->checks().size(), 1u);
  EXPECT_EQ(snapshot().download_estimate, (DownloadEstimate{5, 6}));
}

TEST_F(EstimateBackfill, AFailedCheckIsNotStartedAgainByStateReadsUntilTheStateOrTokenChanges) {
  state_->patch_state->mark_estimate_pending(product_id_.bytes);
  const auto failing = [] { return patcher::patch::PatcherResult<CheckOutcome>(std::unexpected(patcher::patch::PatcherError::invalid_state("broken"))); };
  // The script follows the three attempts that are allowed: the first read fails, the new state
  // generation fails again, and the new token gets (7, 8). An extra check in between would shift
  // the results and the counts 1, 2 and 3.
  checker_->script({failing, failing, [] { return planned(7, 8); }});
  const auto read_state = [&] { backfill::spawn_if_estimate_missing(io_.get_executor(), context_, product_id_, std::nullopt); };
  read_state();
  ASSERT_TRUE(ended());
  ASSERT_EQ(checker_->checks().size(), 1u);
  // Reads of the unchanged state start nothing.
  for (int i = 0; i < 3; ++i) {
    read_state();
    // A started task would show in the set right after the call. The count of 2 further down
    // confirms the same, since these three reads must not have added a check.
    EXPECT_FALSE(running());
  }
  // A new state generation tries again (and fails again).
  state_->patch_state->mark_estimate_pending(product_id_.bytes);
  read_state();
  ASSERT_TRUE(ended());
  EXPECT_EQ(checker_->checks().size(), 2u);
  read_state();
  EXPECT_FALSE(running());
  // So does a new registry token.
  state_->registry_token->write("a newer token");
  read_state();
  ASSERT_TRUE(ended());
  EXPECT_EQ(checker_->checks().size(), 3u);
  EXPECT_EQ(snapshot().download_estimate, (DownloadEstimate{7, 8}));
}

// A preparation task that ends without its result (here its runtime goes
// before it ever ran) fails the preparation instead of leaving it waiting.
TEST_F(EstimateBackfill, APreparationWhoseTaskEndedWithoutAResultFailsAsClosed) {
  std::optional<backfill::startup_preparation::StartupPreparation> preparation;
  {
    // Nobody calls run() on this loop. Leaving the block destroys it together with the queued
    // preparation task, while the preparation handed back by start() lives on outside.
    asio::io_context gone;
    preparation = backfill::startup_preparation::start(gone.get_executor(), context_, product_id_);
  }
  // finish() runs on the fixture's live loop, so a preparation that waited for its lost task would
  // hang in get(). The error returned instead names the closed task, and no check was made.
  auto finished = asio::co_spawn(io_, backfill::startup_preparation::finish(context_, *preparation), asio::use_future).get();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().alternate(), "startup check preparation task closed: the preparation task ended without a result");
  EXPECT_TRUE(checker_->checks().empty());
}

}  // namespace estimate_backfill_test
