// The progress sink with its estimator on a manual clock, the download pass
// and the sample ring: when a progress event is published, what speed and
// time left it shows, how stages switch the status, and how the pass adds
// foreground and background runs into one forward-only progress.
#include "duskline/patch_state/manager.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace duskline::patch_state {
namespace {

using namespace std::chrono_literals;
using S = ProductStatus;

// Sixteen bytes with n first and last around fourteen nines, so two ids are equal exactly when
// their n is.
ProductId pid(std::uint8_t n) { return ProductId{n, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, n}; }

ProgressReading reading(double percent, std::int64_t done, std::int64_t total, std::int32_t stage = 2) {
  ProgressReading r;
  r.percent = percent;
  r.download_bytes = done;
  r.download_total_bytes = total;
  r.stage = stage;
  return r;
}

// The clock is declared before the manager because members are initialized in declaration order
// and the manager is created from it. With a null emitter the tests feed handle_progress by hand
// and move time with advance, which makes every interval exact.
struct SinkFixture {
  runtime::ManualClock clock{std::chrono::hours(1)};
  std::shared_ptr<PatchStateManager> manager = PatchStateManager::create(nullptr, clock);
  std::uint64_t version(const ProductId& p) { return manager->channel(p)->version(); }
};

// Each case pushes (value, instant) pairs into a ring with a 3 s window and compares the values
// left. The oldest sample goes only when the one after it is at least a window old, so the samples
// left still span the window. With 0, 1, 2, 3.5 and 4 s, the push at 4 s finds the 1 s sample 3 s
// old and drops 0 s; the 2 s sample is then only 2 s old, so 1 s stays.
TEST(ProgressSampleRing, PushRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> pushes;
    std::vector<std::uint64_t> kept;
  };
  const std::vector<Case> cases = {
      {"keeps arrival order", {{1, 0ms}, {2, 100ms}, {3, 200ms}}, {1, 2, 3}},
      {"a smaller value starts over", {{5, 0ms}, {6, 10ms}, {4, 20ms}}, {4}},
      {"an earlier instant starts over", {{5, 100ms}, {6, 50ms}}, {6}},
      {"the oldest goes once the second-oldest is a window old", {{1, 0ms}, {2, 1000ms}, {3, 4000ms}, {4, 4100ms}}, {2, 3, 4}},
      {"two samples always stay", {{1, 0ms}, {2, 10000ms}}, {1, 2}},
      {"the second-oldest exactly a window old goes", {{1, 0ms}, {2, 100ms}, {3, 3100ms}}, {2, 3}},
      {"0, 1, 2, 3.5 and 4 s keep 1 s onwards", {{1, 0ms}, {2, 1000ms}, {3, 2000ms}, {4, 3500ms}, {5, 4000ms}}, {2, 3, 4, 5}},
      {"equal instants both stay", {{1, 500ms}, {2, 500ms}}, {1, 2}},
  };
  for (const auto& c : cases) {
    ProgressSampleRing ring(3s);
    // With two samples the second-oldest is the one just pushed, of age 0, which is why 0 s
    // survives beside 10 s.
    for (const auto& [v, t] : c.pushes) ring.push(v, std::chrono::nanoseconds(t));
    std::vector<std::uint64_t> kept;
    for (const auto& s : ring.samples()) kept.push_back(s.value);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(ProgressEstimator, SpeedAndTimeLeftNeedTwoSamplesAMillisecondApart) {
  EstimatorState st;
  auto one = observe(st, reading(1, 1000, 10'000'000), 0ms);
  EXPECT_EQ(one.current_speed_mbps, 0);
  EXPECT_EQ(one.total_time_remaining_ms, 0u);
  // 1000 bytes in half a millisecond would read as 16 Mbit/s; a pair this close gives no speed
  // instead, and without a speed there is no time left.
  auto close = observe(st, reading(1, 2000, 10'000'000), std::chrono::microseconds(500));
  EXPECT_EQ(close.current_speed_mbps, 0);
  EXPECT_EQ(close.total_time_remaining_ms, 0u);
  // 1 MB more over one second: 8 Mbit/s, the 9 MB left in 9 s.
  auto later = observe(st, reading(10, 1'001'000, 10'000'000), 1000ms);
  EXPECT_DOUBLE_EQ(later.current_speed_mbps, 8.0);
  // The speed runs from the oldest sample to the newest, 1,001,000 - 1,000 bytes in 1 s. That
  // leaves 8,999,000 bytes at 1,000,000 a second, hence 8999 ms and not 9000.
  EXPECT_EQ(later.total_time_remaining_ms, 8999u);
  // Falling bytes empty the ring instead of giving a negative speed.
  auto fell = observe(st, reading(10, 500, 10'000'000), 1100ms);
  EXPECT_EQ(fell.current_speed_mbps, 0);
  EXPECT_EQ(st.download_samples.size(), 1u);
  // A negative total reads as nothing to download, speed 0.
  EstimatorState neg;
  observe(neg, reading(1, 0, -5), 0ms);
  // The bytes do rise by 1,000,000 in a second, so the speed is 0 because of the total and not for
  // want of samples.
  auto n = observe(neg, reading(1, 1'000'000, -5), 1000ms);
  EXPECT_EQ(n.total_bytes_to_download, 0u);
  EXPECT_EQ(n.current_speed_mbps, 0);
  // Repair progress.
  ProgressReading r = reading(0, 0, 0, 3);
  r.repair_done = 1;
  r.repair_total = 4;
  EXPECT_DOUBLE_EQ(observe(neg, r, 2000ms).repair_progress, 25.0);
}

TEST(PatchEventSink, PublishesOnAVisibleChangeOrOnceASecond) {
  SinkFixture f;
  const auto p = pid(1);
  // Nothing active: an event changes nothing.
  f.manager->handle_progress(reading(1, 1, 100));
  // A reading names no product, so without an active operation there is nothing to attach it to,
  // and it must not create a channel either.
  EXPECT_FALSE(f.manager->find_channel(p));

  // The byte counts stay put, so speed and time left stay 0 and only the
  // percentage can make a change visible.
  f.manager->set_status(p, S::Updating);
  f.manager->handle_progress(reading(41.2, 10, 100));
  // The first event was published, so the next ones are measured against this version and this
  // instant.
  auto v = f.version(p);
  EXPECT_DOUBLE_EQ(f.manager->snapshot(p).progress->overall_progress, 41.2);
  f.clock.advance(100ms);
  f.manager->handle_progress(reading(41.9, 10, 100));
  EXPECT_EQ(f.version(p), v) << "41.9 % within the second is not published";
  f.clock.advance(100ms);
  // Whole percents are compared, not distances: 41.9 to 42.0 goes from 41 to 42, while 41.2 to
  // 41.9 stayed at 41.
  f.manager->handle_progress(reading(42.0, 10, 100));
  EXPECT_EQ(f.version(p), v + 1) << "42.0 % is";
  v = f.version(p);
  // The second counts from the last publication, the 42.0 % event, and exactly 1000 ms is enough.
  f.clock.advance(1000ms);
  f.manager->handle_progress(reading(42.1, 10, 100));
  EXPECT_EQ(f.version(p), v + 1) << "any event a second later is";
}

TEST(PatchEventSink, AStageChangeToRepairSwitchesTheStatusAtOnce) {
  SinkFixture f;
  const auto p = pid(1);
  f.manager->set_status(p, S::Updating);
  f.manager->handle_progress(reading(10, 10, 100, 2));
  f.clock.advance(10ms);
  f.manager->handle_progress(reading(10, 20, 100, 2));
  const auto v = f.version(p);
  f.clock.advance(10ms);
  // Only 10 ms have passed and percent and bytes repeat the previous event, so the stage alone
  // causes this publication. Status and progress go out together as one version, not two.
  f.manager->handle_progress(reading(10, 20, 100, 3));
  EXPECT_EQ(f.version(p), v + 1);
  EXPECT_EQ(f.manager->snapshot(p).state, S::Repairing);
  // 20 bytes after 20 is not a fall, so the ring's own push rules would have kept the earlier
  // samples; a single one shows that the stage change cleared them.
  const auto rings = f.manager->with_active([](ActiveRecord& a) { return a.estimator.download_samples.size(); });
  EXPECT_EQ(rings, 1u) << "the rings were emptied, then the new sample entered";
}

TEST(PatchEventSink, EventsForAProductNotPatchingAreIgnored) {
  for (auto status : {S::CheckingForUpdate, S::Paused}) {
    SinkFixture f;
    const auto p = pid(1);
    f.manager->set_status(p, S::CheckingForUpdate);  // starts the active operation
    // Both cases start from the same active operation and differ only in the state written over
    // it.
    f.manager->update_in_place(p, [&](ProductState& s) { s.state = status; return true; });
    const auto v = f.version(p);
    f.manager->handle_progress(reading(10, 10, 100));
    EXPECT_EQ(f.version(p), v);
    // The event is dropped before it is sampled, not merely left unpublished, so its bytes cannot
    // enter a later speed.
    EXPECT_TRUE(f.manager->with_active([](ActiveRecord& a) { return a.estimator.download_samples.empty(); }));
  }
}

TEST(PatchEventSink, BackgroundEventsFeedThePassEvenWithoutABackgroundState) {
  SinkFixture f;
  const auto p = pid(2);
  f.manager->open_download_pass(p, {{pid(7), "m"}}, std::nullopt);
  f.manager->begin_background_download(p);
  f.manager->set_background_state(p, BackgroundDownloadState{BackgroundDownloadStatus::Paused, std::nullopt, std::nullopt});
  f.manager->begin_background_download(p);
  f.manager->update_in_place(p, [](ProductState& s) { s.background.reset(); return true; });
  // Taken after the reset, so that the comparison sees the effect of the event alone.
  const auto v = f.version(p);
  f.manager->handle_progress(reading(50, 100, 400));
  EXPECT_EQ(f.version(p), v) << "no background state: nothing changes";
  const auto pass = f.manager->download_pass_snapshot(p);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->downloaded_bytes, 100u) << "the pass was fed";
  // With a downloading state the event lands in background.progress and download.
  f.manager->begin_background_download(p);
  f.clock.advance(2s);
  f.manager->handle_progress(reading(60, 200, 400));
  const auto s = f.manager->snapshot(p);
  ASSERT_TRUE(s.background && s.background->progress);
  // 200 and not 300: an event carries a running total, so the 100 fed earlier is not added again,
  // even though the download was begun anew in between.
  EXPECT_EQ(s.background->progress->total_bytes_downloaded, 200u);
  ASSERT_TRUE(s.download);
}

TEST(DownloadPass, FiguresAcrossForegroundAndBackground) {
  {
    // 300 of 1000 in the foreground with 500 background bytes left: 300 of 1500, 20 %.
    PassMap passes;
    passes[pid(1)].pass.background_remaining_bytes = 500;
    auto p = download_pass::record_progress(passes, pid(1), false, 300, 1000, 2, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->total_bytes_downloaded, 300u);
    // 300 done, 700 left of this run and 500 left in the background make 1500.
    EXPECT_EQ(p->total_bytes_to_download, 1500u);
    EXPECT_DOUBLE_EQ(p->overall_progress, 20.0);
  }
  {
    // A stage-2 background segment closed at 200 of 800 leaves 600.
    PassMap passes;
    // The bare subscript is there for its effect: it makes the entry, without which
    // record_progress returns nothing, as the last block shows.
    passes[pid(1)];
    download_pass::record_progress(passes, pid(1), true, 200, 800, 2, 0);
    auto p = download_pass::progress(passes, pid(1), true);
    // The rest of the segment, 800 - 200, counts as background remainder and the 200 as
    // downloaded, so the total stays 200 + 600 and no byte is counted twice.
    EXPECT_EQ(passes[pid(1)].pass.background_remaining_bytes, 600u);
    EXPECT_EQ(passes[pid(1)].pass.downloaded_bytes, 200u);
    EXPECT_EQ(p->total_bytes_to_download, 800u);
  }
  {
    // 60 % stays when a larger total comes in, until the real percentage passes it.
    PassMap passes;
    passes[pid(1)];
    auto a = download_pass::record_progress(passes, pid(1), false, 600, 1000, 2, 0);
    EXPECT_DOUBLE_EQ(a->overall_progress, 60.0);
    // 700 of 3000 is 23.3 %, below the 60 % already shown, so the percentage holds while the byte
    // total changes at once. 2400 of 3000 is 80 % and takes over.
    auto b = download_pass::record_progress(passes, pid(1), false, 700, 3000, 2, 0);
    EXPECT_DOUBLE_EQ(b->overall_progress, 60.0);
    EXPECT_EQ(b->total_bytes_to_download, 3000u);
    auto c = download_pass::record_progress(passes, pid(1), false, 2400, 3000, 2, 0);
    EXPECT_DOUBLE_EQ(c->overall_progress, 80.0);
  }
  {
    // Speed and time left from the sink's speed while bytes are left.
    PassMap passes;
    passes[pid(1)];
    // 1,000,000 bytes are 8 Mbit, so at 8 Mbit/s one second is left.
    auto p = download_pass::record_progress(passes, pid(1), false, 0, 1'000'000, 2, 8.0);
    EXPECT_DOUBLE_EQ(p->current_speed_mbps, 8.0);
    EXPECT_EQ(p->total_time_remaining_ms, 1000u);
    PassMap none;
    EXPECT_FALSE(download_pass::record_progress(none, pid(1), false, 1, 2, 2, 1));
  }
}

TEST(DownloadPass, OpenKeepsOrReplacesByTarget) {
  SinkFixture f;
  const auto p = pid(3);
  f.manager->set_status(p, S::OutOfDate);
  const std::map<ProductId, std::string> target{{pid(7), "m"}};
  DownloadPass other;
  other.target = {{pid(8), "x"}};
  other.downloaded_bytes = 999;
  EXPECT_TRUE(f.manager->open_download_pass(p, target, other)) << "a stored pass of another target starts at 0";
  EXPECT_EQ(f.manager->download_pass_snapshot(p)->downloaded_bytes, 0u);
  f.manager->set_status(p, S::Updating);
  f.manager->handle_progress(reading(10, 100, 1000));
  EXPECT_TRUE(f.manager->open_download_pass(p, target, std::nullopt));
  EXPECT_EQ(f.manager->download_pass_snapshot(p)->downloaded_bytes, 100u) << "the same target keeps the counters";
  DownloadPass stored;
  stored.target = {{pid(9), "y"}};
  stored.downloaded_bytes = 50;
  stored.background_remaining_bytes = 10;
  // The requested target now differs from the live pass and equals the stored one, so the stored
  // 50 bytes replace the live 100. Of the three calls this is the one that returns false.
  EXPECT_FALSE(f.manager->open_download_pass(p, stored.target, stored));
  EXPECT_EQ(f.manager->download_pass_snapshot(p)->downloaded_bytes, 50u);
  // Called for its effect, not as a lookup: afterwards both the pass and the download figures in
  // the product's state are gone.
  f.manager->download_pass_for(p);
  EXPECT_FALSE(f.manager->download_pass_snapshot(p));
  EXPECT_FALSE(f.manager->snapshot(p).download);
}

}  // namespace
}  // namespace duskline::patch_state

namespace duskline::patch_state {
namespace {

TEST(DependencyProgressReports, PublishOnAVisibleChangeOrOnceASecond) {
  SinkFixture f;
  const auto p = pid(3);
  f.manager->ensure_entry(p, S::CheckingForUpdate, std::nullopt);
  // Tells whether a report moved the version, which is how a publication shows from outside.
  auto report = [&](double percent, std::uint64_t total, std::uint64_t done) {
    const auto before = f.version(p);
    f.manager->report_dependency_progress(p, percent, total, done);
    return f.version(p) != before;
  };
  // The first report turns checking_for_update into installing_dependencies.
  EXPECT_TRUE(report(0, 1000, 0));
  auto state = f.manager->snapshot(p);
  EXPECT_EQ(state.state, S::InstallingDependencies);
  ASSERT_TRUE(state.progress);
  EXPECT_EQ(state.progress->total_bytes_to_download, 1000u);
  EXPECT_FALSE(state.game_ready);
  EXPECT_TRUE(f.manager->with_active([&](ActiveRecord& a) { return a.foreground_product == p; }));

  // The delay runs from the previous step, not from the last publication, which may lie further
  // back.
  struct Step {
    std::chrono::milliseconds after;
    double percent;
    std::uint64_t done;
    bool published;
    const char* why;
  };
  const Step steps[] = {
      {100ms, 0.5, 0, false, "same whole percent, nothing new"},
      {100ms, 0.9, 10, true, "the first downloaded bytes"},
      {100ms, 0.95, 20, false, "speed and time left were already shown"},
      {100ms, 1.2, 30, true, "a new whole percent"},
      {100ms, 1.3, 40, false, "within the second"},
      {1000ms, 1.4, 50, true, "a second since the last publication"},
      {100ms, 1.5, 5, true, "fewer bytes restart the samples: the speed falls to zero"},
  };
  // Counted from the first report, publications fall at 200, 400, 1500 and 1600 ms. The one at
  // 1500 ms comes 1100 ms after its predecessor with the whole percent still 1. A speed going from
  // zero to nonzero or back is visible; the change between two nonzero speeds at 300 ms is not.
  for (const auto& step : steps) {
    f.clock.advance(step.after);
    EXPECT_EQ(report(step.percent, 1000, step.done), step.published) << step.why;
  }
  state = f.manager->snapshot(p);
  EXPECT_EQ(state.progress->total_bytes_downloaded, 5u);
  EXPECT_EQ(state.progress->current_speed_mbps, 0);
}

TEST(DependencyProgressReports, SpeedAndTimeLeftComeFromTheDependencyRing) {
  SinkFixture f;
  const auto p = pid(4);
  f.manager->ensure_entry(p, S::CheckingForUpdate, std::nullopt);
  // This report at 0 bytes is the sample the speed is measured from; the second report alone would
  // show speed 0.
  f.manager->report_dependency_progress(p, 0, 2'000'000, 0);
  f.clock.advance(1000ms);
  f.manager->report_dependency_progress(p, 25, 2'000'000, 1'000'000);
  const auto progress = *f.manager->snapshot(p).progress;
  // 1 MB in one second: 8 Mbit/s, the other 1 MB in 1000 ms.
  EXPECT_DOUBLE_EQ(progress.current_speed_mbps, 8.0);
  EXPECT_EQ(progress.total_time_remaining_ms, 1000u);
  EXPECT_EQ(progress.repair_progress, 0);
}

TEST(DependencyProgressReports, OtherStatusesDropTheReport) {
  // Updating is in the list too: a dependency report must not pull a running update back to
  // installing_dependencies.
  for (const auto status : {S::Paused, S::OutOfDate, S::Updating}) {
    SinkFixture f;
    const auto p = pid(5);
    f.manager->ensure_entry(p, status, std::nullopt);
    const auto before = f.version(p);
    f.manager->report_dependency_progress(p, 50, 100, 50);
    EXPECT_EQ(f.version(p), before) << status_json_name(status);
    EXPECT_EQ(f.manager->snapshot(p).state, status);
    EXPECT_TRUE(f.manager->with_active([](ActiveRecord& a) { return a.dependency_samples.empty(); }));
  }
}

}  // namespace
}  // namespace duskline::patch_state
