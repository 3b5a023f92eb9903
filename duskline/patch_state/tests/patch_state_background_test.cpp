// The background member of a product's state: published only when something
// visible changed (two versions per publication, watchers woken once), a
// NaN always a change, nothing for a product without a cell, the pass's
// figures refreshed when a non-downloading state is set, and the start of a
// background download taking over the tracked operation.
#include "duskline/patch_state/manager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace duskline::patch_state {
namespace {

using B = BackgroundDownloadStatus;

// The number sits in the first and last byte, so ids made from different numbers differ at both
// ends.
ProductId bg_pid(std::uint8_t n) { return ProductId{n, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, n}; }

BackgroundDownloadState bg_state(B s, std::optional<ProductProgress> progress = std::nullopt,
                              std::optional<errors::CodedError> error = std::nullopt) {
  return BackgroundDownloadState{s, progress, std::move(error)};
}

struct BackgroundFixture {
  runtime::ManualClock clock;
  std::shared_ptr<PatchStateManager> manager = PatchStateManager::create(nullptr, clock);
  // Needs an existing cell: find_channel gives null for an unknown product, and this dereferences
  // the result.
  std::uint64_t version(const ProductId& p) { return manager->find_channel(p)->version(); }
};

// Each case sets one background value and then another, and checks by version and by watcher
// whether the second was published.
TEST(BackgroundState, PublishesOnlyWhatChangedTwoVersionsAtATime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const errors::CodedError boom{errors::ErrorCode::DownloadFailed, "boom", std::nullopt};
  struct Case {
    const char* name;
    std::optional<BackgroundDownloadState> first;
    std::optional<BackgroundDownloadState> second;
    bool second_publishes;
  };
  // The unequal pairs differ in a single respect, so a failing case names the part of the
  // comparison that broke.
  const Case cases[] = {
      {"same state twice", bg_state(B::Waiting), bg_state(B::Waiting), false},
      {"same progress twice", bg_state(B::Paused, ProductProgress{5, 10, 1, 0, 0, 0}),
       bg_state(B::Paused, ProductProgress{5, 10, 1, 0, 0, 0}), false},
      {"same error twice", bg_state(B::Failed, std::nullopt, boom), bg_state(B::Failed, std::nullopt, boom), false},
      {"none twice", std::nullopt, std::nullopt, false},
      {"another state", bg_state(B::Waiting), bg_state(B::WaitingForExit), true},
      {"another progress", bg_state(B::Paused, ProductProgress{5, 10, 1, 0, 0, 0}),
       bg_state(B::Paused, ProductProgress{6, 10, 1, 0, 0, 0}), true},
      {"a NaN is never equal", bg_state(B::Paused, ProductProgress{nan, 10, 1, 0, 0, 0}),
       bg_state(B::Paused, ProductProgress{nan, 10, 1, 0, 0, 0}), true},
      {"another message", bg_state(B::Failed, std::nullopt, boom),
       bg_state(B::Failed, std::nullopt, errors::CodedError{boom.code, "other", std::nullopt}), true},
      {"removed", bg_state(B::Complete), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundFixture f;
    const auto p = bg_pid(1);
    // Makes the cell first, because set_background_state ignores a product that has none.
    f.manager->channel(p);
    const auto start = f.version(p);
    f.manager->set_background_state(p, c.first);
    const auto after_first = f.version(p);
    // A fresh cell has no background, so setting none changes nothing, while any value adds two
    // versions.
    EXPECT_EQ(after_first, c.first ? start + 2 : start) << "none over none publishes nothing";
    // Registered after the first publication, so only the second can notify it.
    auto watcher = f.manager->find_channel(p)->register_waiter();
    f.manager->set_background_state(p, c.second);
    EXPECT_EQ(f.version(p), c.second_publishes ? after_first + 2 : after_first);
    EXPECT_EQ(watcher.is_notified(), c.second_publishes);
  }
}

TEST(BackgroundState, AProductWithoutACellIsLeftAlone) {
  BackgroundFixture f;
  f.manager->set_background_state(bg_pid(1), bg_state(B::Failed));
  f.manager->begin_background_download(bg_pid(1));
  // Neither call may create the cell as a side effect.
  EXPECT_FALSE(f.manager->find_channel(bg_pid(1)));
}

TEST(BackgroundState, EndingStatesRefreshTheDownloadFromTheOpenPassInOnePublication) {
  for (auto ending : {B::Complete, B::Failed}) {
    BackgroundFixture f;
    const auto p = bg_pid(2);
    f.manager->channel(p);
    // The pass starts with 100 bytes already done and 300 still to come.
    f.manager->open_download_pass(p, {{bg_pid(7), "a"}}, DownloadPass{{{bg_pid(7), "a"}}, 100, 300, 0});
    // Has to come before the reading, so that the progress is counted for the background download
    // and not for a foreground operation.
    f.manager->begin_background_download(p);
    ProgressReading r;
    r.download_bytes = 200;
    r.download_total_bytes = 300;
    r.stage = 2;
    f.manager->handle_progress(r);  // a background segment: 300 of 400
    // Taken after the reading, whose own publications must not be counted.
    const auto before = f.version(p);
    f.manager->set_background_state(p, bg_state(ending));
    EXPECT_EQ(f.version(p), before + 2);
    const auto s = f.manager->snapshot(p);
    ASSERT_TRUE(s.download);
    // The 100 bytes carried by the pass plus the 200 just read make 300; the total is 100 plus
    // 300, so 400, and progress is 75 percent.
    EXPECT_EQ(s.download->total_bytes_downloaded, 300u);
    EXPECT_EQ(s.download->total_bytes_to_download, 400u);
    EXPECT_DOUBLE_EQ(s.download->overall_progress, 75.0);
    // An ended download has no speed, whatever the last samples showed.
    EXPECT_EQ(s.download->current_speed_mbps, 0.0);
    EXPECT_EQ(s.background->state, ending);
    EXPECT_FALSE(f.manager->with_active([](ActiveRecord& a) { return a.background_product.has_value(); }))
        << "progress events are no longer the background download's";
  }
}

// The background value is none before and after, so a new version can only come from the download
// figures.
TEST(BackgroundState, RemovingANoneStatePublishesOnlyChangedFigures) {
  BackgroundFixture f;
  const auto p = bg_pid(3);
  f.manager->channel(p);
  f.manager->open_download_pass(p, {{bg_pid(7), "a"}}, DownloadPass{{{bg_pid(7), "a"}}, 50, 50, 0});
  const auto before = f.version(p);
  f.manager->set_background_state(p, std::nullopt);
  EXPECT_EQ(f.version(p), before) << "the figures the pass opened with are shown already";
  // Clears the shown figures behind the pass's back, so the next call finds a difference to
  // publish.
  f.manager->update_in_place(p, [](ProductState& s) { s.download.reset(); return true; });
  const auto cleared = f.version(p);
  f.manager->set_background_state(p, std::nullopt);
  // Two versions again, though the background member itself did not change.
  EXPECT_EQ(f.version(p), cleared + 2);
  // The pass's 50 done and 50 to come add up to 100.
  EXPECT_EQ(f.manager->snapshot(p).download->total_bytes_to_download, 100u);
  EXPECT_FALSE(f.manager->snapshot(p).background);
}

TEST(BackgroundState, BeginningADownloadTakesOverTheTrackedOperation) {
  BackgroundFixture f;
  const auto p = bg_pid(4);
  // Creates the cell; without it begin_background_download would do nothing.
  f.manager->set_status(p, ProductStatus::UpToDate);
  // Plants another product's foreground operation and a leftover sample, both of which the new
  // download must displace.
  f.manager->with_active([&](ActiveRecord& a) {
    a.foreground_product = bg_pid(5);
    a.estimator.download_samples.push(1, std::chrono::nanoseconds(1));
  });
  // Moves time on, so a last_publish stamped earlier would no longer match the clock.
  f.clock.advance(std::chrono::seconds(3));
  const auto before = f.version(p);
  f.manager->begin_background_download(p);
  EXPECT_EQ(f.version(p), before + 2);
  const auto s = f.manager->snapshot(p);
  ASSERT_TRUE(s.background);
  EXPECT_EQ(s.background->state, B::Downloading);
  // A new download starts without progress or error from an earlier one.
  EXPECT_FALSE(s.background->progress || s.background->error);
  f.manager->with_active([&](ActiveRecord& a) {
    EXPECT_FALSE(a.foreground_product);
    EXPECT_EQ(a.background_product, p);
    // Old samples belong to another operation's counter and would distort the first speed
    // estimate.
    EXPECT_TRUE(a.estimator.download_samples.empty());
    EXPECT_EQ(a.last_publish, f.clock.now());
  });
  f.manager->begin_background_download(p);
  EXPECT_EQ(f.version(p), before + 2) << "downloading again changes nothing visible";
}

}  // namespace
}  // namespace duskline::patch_state
