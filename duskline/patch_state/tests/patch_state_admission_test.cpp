// Starting and pausing a foreground operation and recording its failure:
// the idle test and the start as one step, the pause's outcome for every
// status, and what a failure leaves in the state.
#include "duskline/patch_state/manager.hpp"

#include <gtest/gtest.h>

namespace duskline::patch_state {
namespace {

using S = ProductStatus;

// The same product serves every test here; each fixture has its own manager, so no state carries
// over between fixtures.
const ProductId kAdmitted{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 7};

struct AdmissionFixture {
  runtime::ManualClock clock;
  std::shared_ptr<PatchStateManager> manager = PatchStateManager::create(nullptr, clock);
  // A state with every part set, the game running.
  void seed(S status) {
    ProductState s;
    s.state = status;
    s.error = errors::CodedError{errors::ErrorCode::IoError, "old", std::nullopt};
    s.progress = ProductProgress{0.5, 10, 5, 1, 1, 0};
    s.download_estimate = DownloadEstimate{3, 4};
    s.game_ready = true;
    s.game_running = true;
    // Written straight into the cell instead of through set_status, so a foreground product seen
    // later comes from the operation under test. The background and download members stay empty.
    manager->channel(kAdmitted)->set(s);
  }
  std::uint64_t version() { return manager->channel(kAdmitted)->version(); }
  // Reads the active record through with_active, the manager's own access to it, and returns a
  // copy of the tracked product.
  std::optional<ProductId> foreground() {
    return manager->with_active([](ActiveRecord& a) { return a.foreground_product; });
  }
};

constexpr S kEveryStatus[] = {S::UpToDate, S::InstallingDependencies, S::Updating, S::Paused, S::Canceling,
                      S::OutOfDate, S::NotInstalled, S::Repairing, S::CheckingForUpdate};

// Runs the start against each status with a fresh fixture and takes is_active as the rule: a start
// must succeed exactly when the seeded status is not active.
TEST(OperationAdmission, StartsOnlyAnIdleProduct) {
  for (const auto status : kEveryStatus) {
    SCOPED_TRACE(std::string(status_json_name(status)));
    AdmissionFixture f;
    f.seed(status);
    // Read after seeding, so the seed's own publication is not counted.
    const auto before = f.version();
    const bool started = f.manager->begin_operation_if_idle(kAdmitted, S::CheckingForUpdate);
    const auto s = f.manager->snapshot(kAdmitted);
    EXPECT_EQ(started, !is_active(status));
    if (started) {
      EXPECT_EQ(s.state, S::CheckingForUpdate);
      // The seed set all of these, so their absence shows that the start dropped them;
      // game_running describes the game, not the operation, and stays.
      EXPECT_FALSE(s.error || s.progress || s.download_estimate || s.game_ready);
      EXPECT_TRUE(s.game_running);
      // The new status and the dropped fields arrive as one publication, so a watcher never sees
      // half of the change.
      EXPECT_EQ(f.version(), before + 1);
      EXPECT_EQ(f.foreground(), kAdmitted);
    } else {
      EXPECT_EQ(s.state, status);
      // A refused start must leave the running operation's fields as they were and wake nobody.
      EXPECT_TRUE(s.error && s.progress && s.download_estimate);
      EXPECT_EQ(f.version(), before);
    }
  }
  // A product without state is idle: its entry is made.
  AdmissionFixture f;
  EXPECT_TRUE(f.manager->begin_operation_if_idle(kAdmitted, S::CheckingForUpdate));
  EXPECT_EQ(f.manager->snapshot(kAdmitted).state, S::CheckingForUpdate);
  // The first start left the product in CheckingForUpdate, which is active, so the second is
  // refused.
  EXPECT_FALSE(f.manager->begin_operation_if_idle(kAdmitted, S::CheckingForUpdate));
}

TEST(OperationAdmission, PauseOutcomeForEveryStatus) {
  for (const auto status : kEveryStatus) {
    SCOPED_TRACE(std::string(status_json_name(status)));
    AdmissionFixture f;
    f.seed(status);
    const auto before = f.version();
    const auto outcome = f.manager->begin_patch_cancellation(kAdmitted);
    const auto s = f.manager->snapshot(kAdmitted);
    switch (status) {
      case S::Updating:
      case S::Repairing:
      case S::CheckingForUpdate:
        // These three can be interrupted: the status moves to Canceling at once, and the product
        // stays the tracked foreground operation until the cancellation ends.
        EXPECT_EQ(outcome, CancellationStart::Canceling);
        EXPECT_EQ(s.state, S::Canceling);
        EXPECT_FALSE(s.error || s.progress || s.download_estimate || s.game_ready || s.background || s.download);
        EXPECT_TRUE(s.game_running);
        EXPECT_EQ(f.version(), before + 1);
        EXPECT_EQ(f.foreground(), kAdmitted);
        break;
      case S::Canceling:
        // A repeated pause gets the same answer as the first but publishes nothing.
        EXPECT_EQ(outcome, CancellationStart::Canceling);
        EXPECT_EQ(f.version(), before);
        break;
      case S::InstallingDependencies:
        // A dependency install is active yet not cancelled; the caller gets its own outcome to
        // tell this from an idle product.
        EXPECT_EQ(outcome, CancellationStart::DependenciesInstalling);
        EXPECT_EQ(f.version(), before);
        break;
      default:
        // UpToDate, Paused, OutOfDate and NotInstalled land here, with nothing running to cancel.
        EXPECT_EQ(outcome, CancellationStart::NotActive);
        EXPECT_EQ(s.state, status);
        EXPECT_EQ(f.version(), before);
    }
  }
  AdmissionFixture f;
  EXPECT_EQ(f.manager->begin_patch_cancellation(kAdmitted), CancellationStart::NotActive);
  // find_channel does not make a cell, so this shows that the refused pause made none either.
  EXPECT_EQ(f.manager->find_channel(kAdmitted), nullptr);
}

TEST(OperationAdmission, FailureRecordsTheChainOrPausesACancelledOperation) {
  AdmissionFixture f;
  f.seed(S::CheckingForUpdate);
  // A coded error wrapped with one layer of context, to check that the code survives the wrapping.
  auto error = errors::CodedError{errors::ErrorCode::ProductNotInstalled, "install metadata missing", std::nullopt}
                   .into_error()
                   .with_context("preparing the check");
  f.manager->fail_with_error(kAdmitted, error);
  auto s = f.manager->snapshot(kAdmitted);
  EXPECT_EQ(s.state, S::OutOfDate);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, errors::ErrorCode::ProductNotInstalled);
  // The outer context comes first and the cause last, joined into one message; the separate
  // context field stays empty.
  EXPECT_EQ(s.error->message, "preparing the check: install metadata missing");
  EXPECT_FALSE(s.error->context || s.progress || s.download_estimate || s.game_ready);
  EXPECT_TRUE(s.game_running);
  EXPECT_EQ(f.foreground(), std::nullopt);

  // Cancelled while canceling: only paused.
  f.seed(S::Canceling);
  f.manager->fail_with_error(kAdmitted, errors::CodedError{errors::ErrorCode::Cancelled, "patcher request was paused", std::nullopt}.into_error());
  s = f.manager->snapshot(kAdmitted);
  EXPECT_EQ(s.state, S::Paused);
  // The seed held an old error, so its absence shows that pausing clears it and does not record
  // the cancellation.
  EXPECT_FALSE(s.error);
  // Cancelled while still checking is a failure like any other.
  f.seed(S::CheckingForUpdate);
  f.manager->fail_with_error(kAdmitted, errors::CodedError{errors::ErrorCode::Cancelled, "x", std::nullopt}.into_error());
  EXPECT_EQ(f.manager->snapshot(kAdmitted).error->code, errors::ErrorCode::Cancelled);
}

}  // namespace
}  // namespace duskline::patch_state
