// The product states and the state manager: the default state, what a status
// change drops and keeps, the background field, the download taken from a
// pass, entries, the compare-and-set, the whole table of patch request
// outcomes and the generations; every publish counted by the cell's version.
#include "duskline/patch_state/manager.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace duskline::patch_state {
namespace {

using S = ProductStatus;
using errors::CodedError;
using errors::ErrorCode;

// The number is placed in both the first and last byte, which keeps the products of a test
// distinct.
ProductId product(std::uint8_t n) { return ProductId{n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, n}; }

struct Fixture {
  runtime::ManualClock clock;
  std::shared_ptr<PatchStateManager> manager = PatchStateManager::create(nullptr, clock);
  // Goes through channel, which makes a missing cell, so a test checking that no cell exists has
  // to use find_channel instead.
  std::uint64_t version(const ProductId& p) { return manager->channel(p)->version(); }
  // Copies the tracked foreground product out of the active record, which is reached only inside
  // the with_active callback.
  std::optional<ProductId> foreground() {
    return manager->with_active([](ActiveRecord& a) { return a.foreground_product; });
  }
};

// Fills the transient fields and both game flags, so a test can tell dropped from kept. Background
// and download stay empty and are set through the manager where a test needs them.
ProductState full_state(S status) {
  ProductState s;
  s.state = status;
  s.error = CodedError{ErrorCode::IoError, "boom", {}};
  s.progress = ProductProgress{50, 10, 5, 1, 1000, 0};
  s.download_estimate = DownloadEstimate{100, 200};
  s.game_running = true;
  s.game_ready = true;
  return s;
}

// Follows a product from unknown to known: reading and estimating leave it without a cell, and
// set_status creates one.
TEST(PatchStateManager, UnknownProductsReadAsTheDefaultState) {
  Fixture f;
  const auto s = f.manager->snapshot(product(1));
  EXPECT_EQ(s.state, S::OutOfDate);
  EXPECT_FALSE(s.error || s.progress || s.download_estimate || s.background || s.download || s.game_ready || s.game_running);
  EXPECT_FALSE(f.manager->find_channel(product(1))) << "a snapshot makes no cell";
  // An estimate for a product without a cell is dropped, not stored for later.
  f.manager->set_download_estimate(product(1), DownloadEstimate{1, 2});
  EXPECT_FALSE(f.manager->find_channel(product(1)));
  f.manager->set_status(product(1), S::UpToDate);
  ASSERT_TRUE(f.manager->find_channel(product(1)));
  EXPECT_EQ(f.manager->snapshot(product(1)).state, S::UpToDate);
  // The status change left the generation at 0; only marking the estimate pending moves it.
  EXPECT_EQ(f.manager->state_generation(product(1)), 0u);
  f.manager->mark_estimate_pending(product(1));
  EXPECT_EQ(f.manager->state_generation(product(1)), 1u);
  // Marking the estimate pending also takes an up-to-date product back to OutOfDate.
  EXPECT_EQ(f.manager->snapshot(product(1)).state, S::OutOfDate);
}

TEST(PatchStateManager, StatusChangesDropTheTransientFieldsAndKeepTheRest) {
  Fixture f;
  const auto p = product(1);
  f.manager->publish(p, full_state(S::Updating));
  f.manager->begin_background_download(p);  // a background value to keep
  f.manager->set_background_progress(p, ProductProgress{10, 100, 10, 0, 0, 0});
  // Makes the product the tracked foreground operation again, since starting the background
  // download had taken that over.
  f.manager->set_status(p, S::Updating);
  EXPECT_EQ(f.foreground(), p);
  const auto before = f.version(p);
  f.manager->set_status(p, S::UpToDate);
  // One version for the status and all dropped fields together.
  EXPECT_EQ(f.version(p), before + 1);
  const auto s = f.manager->snapshot(p);
  EXPECT_EQ(s.state, S::UpToDate);
  EXPECT_FALSE(s.error || s.progress || s.download_estimate || s.game_ready);
  EXPECT_TRUE(s.game_running);
  ASSERT_TRUE(s.background);
  EXPECT_EQ(s.background->state, BackgroundDownloadStatus::Downloading);
  ASSERT_TRUE(s.download);
  // The background progress was also copied into download, and it outlives the status change: 10
  // of 100 bytes.
  EXPECT_EQ(s.download->total_bytes_downloaded, 10u);
  EXPECT_FALSE(f.foreground());
}

// The active operation is released only by a status change of the product that owns it.
TEST(PatchStateManager, AnotherProductsStatusChangeLeavesTheActiveOperation) {
  Fixture f;
  f.manager->set_status(product(1), S::Updating);
  f.manager->set_status(product(2), S::OutOfDate);  // an install route marking its estimate pending
  EXPECT_EQ(f.foreground(), product(1));
  f.manager->set_status(product(1), S::Paused);
  EXPECT_FALSE(f.foreground());
}

TEST(PatchStateManager, PublishKeepsTheCellsBackgroundAndTakesThePassProgress) {
  Fixture f;
  const auto p = product(3);
  f.manager->channel(p);  // a product without a cell takes no background state
  f.manager->set_background_state(p, BackgroundDownloadState{BackgroundDownloadStatus::Paused, std::nullopt, std::nullopt});
  ProductState s;
  s.state = S::OutOfDate;
  // Differs on purpose from the Paused value in the cell, so the snapshot shows which of the two
  // won.
  s.background = BackgroundDownloadState{BackgroundDownloadStatus::Failed, std::nullopt, std::nullopt};
  s.download = ProductProgress{1, 1, 1, 0, 0, 0};
  f.manager->publish(p, s);
  // The background member belongs to the cell; a published state cannot overwrite it.
  EXPECT_EQ(f.manager->snapshot(p).background->state, BackgroundDownloadStatus::Paused);
  // Without a pass, a non-active publish without download keeps the cell's.
  s.download.reset();
  f.manager->publish(p, s);
  ASSERT_TRUE(f.manager->snapshot(p).download);
  // The total of 1 comes from the first publish, as the second carried no download.
  EXPECT_EQ(f.manager->snapshot(p).download->total_bytes_to_download, 1u);
  // With a pass, it takes the pass's progress, closing its foreground segment.
  f.manager->open_download_pass(p, {{product(9), "m"}}, std::nullopt);
  // The product has to be the foreground operation for the following reading to count toward its
  // pass.
  f.manager->set_status(p, S::Updating);
  ProgressReading r;
  r.download_bytes = 300;
  r.download_total_bytes = 1000;
  r.stage = 2;
  f.manager->handle_progress(r);
  // The published state is OutOfDate, which is not active, so publishing it ends the foreground
  // segment and adds its 300 bytes to the pass.
  f.manager->publish(p, s);
  const auto d = f.manager->snapshot(p).download;
  ASSERT_TRUE(d);
  EXPECT_EQ(d->total_bytes_downloaded, 300u);
  EXPECT_EQ(f.manager->download_pass_snapshot(p)->downloaded_bytes, 300u) << "the segment was closed";
}

TEST(PatchStateManager, EnsureEntryMakesOnlyMissingCells) {
  Fixture f;
  f.manager->ensure_entry(product(1), S::UpToDate, DownloadEstimate{1, 2});
  EXPECT_EQ(f.manager->snapshot(product(1)).state, S::UpToDate);
  // An up-to-date product has nothing to download, so the estimate passed with it is dropped; the
  // OutOfDate product below keeps its own.
  EXPECT_FALSE(f.manager->snapshot(product(1)).download_estimate);
  f.manager->ensure_entry(product(2), S::OutOfDate, DownloadEstimate{1, 2});
  EXPECT_EQ(f.manager->snapshot(product(2)).download_estimate, (DownloadEstimate{1, 2}));
  const auto v = f.version(product(1));
  // The cell exists, so neither the status nor the version may move.
  f.manager->ensure_entry(product(1), S::NotInstalled, std::nullopt);
  EXPECT_EQ(f.manager->snapshot(product(1)).state, S::UpToDate);
  EXPECT_EQ(f.version(product(1)), v);
}

TEST(PatchStateManager, ReplaceStatusIfIsACompareAndSet) {
  Fixture f;
  const auto p = product(1);
  // Without a cell there is no status to match, so the replace is refused.
  EXPECT_FALSE(f.manager->replace_status_if(p, S::CheckingForUpdate, S::InstallingDependencies));
  f.manager->publish(p, full_state(S::Paused));
  auto v = f.version(p);
  EXPECT_FALSE(f.manager->replace_status_if(p, S::CheckingForUpdate, S::InstallingDependencies));
  EXPECT_EQ(f.version(p), v) << "a refused replace wakes nobody";
  f.manager->publish(p, full_state(S::CheckingForUpdate));
  v = f.version(p);
  // The status matches the expected one, so it is replaced, the transient fields go and the
  // product becomes the foreground operation, all in one publication.
  EXPECT_TRUE(f.manager->replace_status_if(p, S::CheckingForUpdate, S::InstallingDependencies));
  EXPECT_EQ(f.version(p), v + 1);
  const auto s = f.manager->snapshot(p);
  EXPECT_EQ(s.state, S::InstallingDependencies);
  EXPECT_FALSE(s.error || s.progress || s.download_estimate || s.download || s.game_ready);
  EXPECT_TRUE(s.game_running);
  EXPECT_EQ(f.foreground(), p);
}

// Each row gives a starting status and an outcome, then the expected status, return value and
// publication. The columns error, ready and active_after are compared only in rows that publish.
TEST(PatchStateManager, PatchRequestOutcomeTable) {
  struct Row {
    S from;
    PatchRequestOutcome outcome;
    S to;
    bool result;
    bool woken;
    bool error;
    bool ready;
    bool active_after;  // the product's active operation runs afterwards
  };
  const PatchRequestOutcome prep = PreparationComplete{};
  const PatchRequestOutcome done = Completed{true};
  // Completed with false does not end the work: an updating product goes back to CheckingForUpdate
  // and stays active.
  const PatchRequestOutcome again = Completed{false};
  const PatchRequestOutcome failed = Failed{CodedError{ErrorCode::DiskFull, "disk full", {}}};
  // The return value and the publication differ only for Canceling: any outcome there ends in
  // Paused and wakes watchers, yet returns false. Idle statuses ignore a late outcome. Completed
  // counts only for Updating and Repairing, and PreparationComplete moves only the two preparing
  // statuses on to Updating.
  const std::vector<Row> rows = {
      {S::Canceling, prep, S::Paused, false, true, false, false, false},
      {S::Canceling, done, S::Paused, false, true, false, false, false},
      {S::Canceling, failed, S::Paused, false, true, false, false, false},
      {S::InstallingDependencies, prep, S::Updating, true, true, false, false, true},
      {S::CheckingForUpdate, prep, S::Updating, true, true, false, false, true},
      {S::CheckingForUpdate, done, S::CheckingForUpdate, false, false, false, false, true},
      {S::InstallingDependencies, done, S::InstallingDependencies, false, false, false, false, true},
      {S::CheckingForUpdate, failed, S::OutOfDate, true, true, true, false, false},
      {S::InstallingDependencies, failed, S::OutOfDate, true, true, true, false, false},
      {S::Updating, prep, S::Updating, false, false, false, false, true},
      {S::Repairing, prep, S::Repairing, false, false, false, false, true},
      {S::Updating, done, S::UpToDate, true, true, false, true, false},
      {S::Repairing, done, S::UpToDate, true, true, false, true, false},
      {S::Updating, again, S::CheckingForUpdate, true, true, false, false, true},
      {S::Updating, failed, S::OutOfDate, true, true, true, false, false},
      {S::Repairing, failed, S::OutOfDate, true, true, true, false, false},
      {S::UpToDate, done, S::UpToDate, false, false, false, true, false},
      {S::Paused, failed, S::Paused, false, false, false, true, false},
      {S::OutOfDate, prep, S::OutOfDate, false, false, false, true, false},
      {S::NotInstalled, done, S::NotInstalled, false, false, false, true, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    Fixture f;
    const auto p = product(1);
    auto start = full_state(r.from);
    // With no error at the start, an error found afterwards must come from the outcome.
    start.error.reset();
    // The order matters: set_status drops the transient fields, so the full state has to be
    // published after it.
    f.manager->set_status(p, r.from);  // the active operation as the status implies
    f.manager->publish(p, start);
    const auto v = f.version(p);
    EXPECT_EQ(f.manager->update_patch_request(p, r.outcome), r.result) << i;
    const auto s = f.manager->snapshot(p);
    EXPECT_EQ(s.state, r.to) << i;
    // Exactly one version for a transition and none for an ignored outcome.
    EXPECT_EQ(f.version(p), v + (r.woken ? 1 : 0)) << i;
    if (r.woken) {
      EXPECT_FALSE(s.progress || s.download_estimate || s.download) << i;
      EXPECT_EQ(s.error.has_value(), r.error) << i;
      EXPECT_EQ(s.game_ready, r.ready) << i;
      EXPECT_EQ(f.foreground() == p, r.active_after) << i;
    } else {
      // An ignored outcome must not disturb the running operation's progress or estimate.
      EXPECT_TRUE(s.progress && s.download_estimate) << i << ": untouched";
    }
    EXPECT_TRUE(s.game_running) << i;
  }
  Fixture none;
  // An outcome for an unknown product is refused without creating its cell.
  EXPECT_FALSE(none.manager->update_patch_request(product(7), PatchRequestOutcome{Completed{true}}));
  EXPECT_FALSE(none.manager->find_channel(product(7)));
}

// A publish is never compared with the current value, unlike the background setters, which skip
// what looks unchanged.
TEST(PatchStateManager, EveryPublishWakesEachWatcherOnceEvenWithAnEqualValue) {
  Fixture f;
  const auto p = product(1);
  auto cell = f.manager->channel(p);
  // Two watchers on one cell, to show that a publication reaches both and is not used up by the
  // first.
  auto a = cell->register_waiter();
  auto b = cell->register_waiter();
  f.manager->publish(p, ProductState{});
  EXPECT_TRUE(a.is_notified() && b.is_notified());
  const auto v = cell->version();
  f.manager->publish(p, ProductState{});
  EXPECT_EQ(cell->version(), v + 1);
  // A speed-only change of the download progress wakes nobody.
  f.manager->set_background_progress(p, ProductProgress{10, 100, 10, 0, 0, 0});
  const auto v2 = cell->version();
  f.manager->set_background_progress(p, ProductProgress{10, 100, 10, 55, 999, 0});
  EXPECT_EQ(cell->version(), v2);
  // The percentage and the byte count move from 10 to 11, which is visible, so this publishes
  // once.
  f.manager->set_background_progress(p, ProductProgress{11, 100, 11, 55, 999, 0});
  EXPECT_EQ(cell->version(), v2 + 1);
  f.manager->download_pass_for(p);
  EXPECT_FALSE(f.manager->snapshot(p).download) << "closing without a pass still clears download";
}

TEST(PatchStateManager, UpdateInPlaceAndFindChannel) {
  Fixture f;
  // The callback cannot run on a missing product, and the attempt must not create one.
  EXPECT_FALSE(f.manager->update_in_place(product(1), [](ProductState& s) { s.game_running = true; return true; }));
  EXPECT_FALSE(f.manager->find_channel(product(1)));
  f.manager->set_status(product(1), S::UpToDate);
  const auto v = f.version(product(1));
  EXPECT_TRUE(f.manager->update_in_place(product(1), [](ProductState& s) { s.game_running = true; return true; }));
  EXPECT_TRUE(f.manager->snapshot(product(1)).game_running);
  EXPECT_EQ(f.version(product(1)), v + 1);

  // At a generation: only while it has not moved.
  const auto ready = [](ProductState& s) { s.game_ready = true; return true; };
  // Moves the generation from 0 to 1, so the update holding 0 is refused and the one holding 1 is
  // applied.
  f.manager->mark_estimate_pending(product(1));
  EXPECT_FALSE(f.manager->update_in_place_at_generation(product(1), 0, ready));
  EXPECT_FALSE(f.manager->snapshot(product(1)).game_ready);
  EXPECT_TRUE(f.manager->update_in_place_at_generation(product(1), 1, ready));
  EXPECT_TRUE(f.manager->snapshot(product(1)).game_ready);
  EXPECT_FALSE(f.manager->update_in_place_at_generation(product(2), 0, ready)) << "no cell";
}

}  // namespace
}  // namespace duskline::patch_state
