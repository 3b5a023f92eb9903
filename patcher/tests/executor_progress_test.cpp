// Progress aggregation scripted on a manual clock.

#include <gtest/gtest.h>

#include "patcher/patch/executor/progress/patch_progress.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

namespace ev = events::event;
using namespace std::chrono_literals;

// Drives PatchProgress through a real event emitter and a manual clock, so the moment of each
// publish is under the test's control. A test calls one of the begin functions to set the stage
// and its totals, emits patch events, and then compares the published Progress events with the
// running values from counters(). The recorder subscribes when the fixture is built, before a
// PatchProgress exists, so it also sees the first publish. It is declared after the emitter and
// the vector it uses, and so it is destroyed before them.
struct ProgressTest : ::testing::Test {
  std::shared_ptr<events::EventEmitter> emitter = events::EventEmitter::create();
  runtime::ManualClock clock;
  std::vector<ev::Progress> published;
  events::Subscription recorder = events::subscribe(*emitter, [this](const events::PatchEvent& e) {
    if (auto* p = std::get_if<ev::Progress>(&e)) published.push_back(*p);
  });

  // The four weights turn unlike totals into common units: 1 for a downloaded or read unit, 100000
  // for an installed item and 20 for a bundle byte. The interval is in seconds; with 0 a change is
  // published without waiting for the clock.
  std::shared_ptr<PatchProgress> make(double min_interval = 0.01, ProgressDiagSettings diag = {}) {
    return PatchProgress::create(emitter, ProgressConfig{{1.0, 1.0, 100000.0, 20.0}, min_interval}, clock, diag);
  }
  void emit(events::PatchEvent e) { emitter->emit(e); }
  ev::HttpRequestStarted started(std::string url, std::uint64_t id, std::uint64_t total) {
    return ev::HttpRequestStarted{std::move(url), id, total, 1, 0};
  }
  ev::HttpProgress progress(std::string url, std::uint64_t id, std::uint64_t done, std::uint64_t total) {
    ev::HttpProgress p;
    p.url = std::move(url);
    p.request_id = id;
    p.bytes_downloaded = done;
    p.total_bytes = total;
    return p;
  }
};

TEST_F(ProgressTest, SharesFromTheUnitWeights) {
  struct Case {
    std::array<std::uint64_t, 5> totals;
    double download, read, install, bytes;
  };
  // A share is the weighted total over the sum of the weighted totals, as a percentage. In the
  // last case 100, 100 and 10 * 20 = 200 add up to 400, giving 25, 25 and 50. With all totals zero
  // the shares are 0, not the result of dividing by zero.
  const Case cases[] = {
      {{100000, 0, 1, 0, 0}, 50, 0, 50, 0},
      {{0, 0, 0, 0, 1048576}, 0, 0, 0, 100},
      {{0, 0, 0, 0, 0}, 0, 0, 0, 0},
      {{100, 100, 0, 0, 10}, 100.0 / 400 * 100, 100.0 / 400 * 100, 0, 200.0 / 400 * 100},
  };
  auto p = make();
  for (const auto& c : cases) {
    p->begin_update(c.totals[0], c.totals[1], c.totals[2], c.totals[3], c.totals[4]);
    const auto s = p->counters();
    EXPECT_DOUBLE_EQ(s.download_share, c.download);
    EXPECT_DOUBLE_EQ(s.read_share, c.read);
    EXPECT_DOUBLE_EQ(s.install_share, c.install);
    EXPECT_DOUBLE_EQ(s.download_bytes_share, c.bytes);
  }
  // With a single kind of work the whole share goes to it, whatever its amount: three files here,
  // 4096 bytes below.
  p->begin_repair(0, 3, 0);
  EXPECT_DOUBLE_EQ(p->counters().rebuild_files_share, 100);
  EXPECT_DOUBLE_EQ(p->counters().rebuild_bytes_share, 0);
  p->begin_repair(4096, 0, 0);
  EXPECT_DOUBLE_EQ(p->counters().rebuild_bytes_share, 100);
}

TEST_F(ProgressTest, EachBeginPublishesOnceAndAnEmptyUpdateIsComplete) {
  auto p = make();
  p->begin_update(0, 0, 0, 0, 0);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].stage, 2u);
  // The shares of an empty update are all 0, so summing them would give 0 percent; having nothing
  // to do counts as complete instead.
  EXPECT_DOUBLE_EQ(published[0].percent, 100);
  p->begin_repair(4096, 0, 0);  // the stage changed: published at once
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].stage, 3u);
  EXPECT_DOUBLE_EQ(published[1].percent, 0);
  p->begin_repair(4096, 0, 0);  // same stage, incomplete, no time passed
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(ProgressTest, UpdateCountersAndPercentage) {
  auto p = make(0);
  p->begin_update(100000, 0, 1, 0, 0);  // download share 50, install share 50
  // Half of the download total at a share of 50 gives 25 percent.
  emit(ev::ExistingChunkCached{1, 2, 0, 50000});
  EXPECT_DOUBLE_EQ(published.back().percent, 25);
  // 50000 + 80000 would pass the total of 100000; without the cap the download part would exceed
  // its share of 50.
  emit(ev::InternalChunksRead{"t", 1, 1, 80000});  // capped at the total
  EXPECT_EQ(p->counters().download_done, 100000);
  EXPECT_DOUBLE_EQ(published.back().percent, 50);
  emit(ev::FileCompleted{"f", 1});
  EXPECT_DOUBLE_EQ(published.back().percent, 100);
  EXPECT_EQ(published.back().stage, 2u);
}

TEST_F(ProgressTest, WrongStageEventsAreIgnored) {
  auto p = make(0);
  p->begin_repair(0, 2, 1);
  const auto before = published.size();
  // Both events belong to the update stage, so during a repair they must neither move a counter
  // nor cause a publish. The interval of 0 rules out throttling as the reason for the silence.
  emit(ev::FileCompleted{"f", 1});
  emit(ev::SliceWritten{"f", 1, 1, 10, 0});
  EXPECT_EQ(published.size(), before);
  EXPECT_EQ(p->counters().install_done, 0);
  emit(ev::RechunkFileCompleted{"f", 1, 10, 1});
  EXPECT_EQ(published.size(), before + 1);
  EXPECT_DOUBLE_EQ(published.back().percent, 100.0 / 3);  // one of two files and one cleanup item
}

TEST_F(ProgressTest, RestartedRequestKeepsItsFractionAsAFloor) {
  auto p = make(0);
  p->begin_update(0, 0, 0, 0, 1000);
  emit(started("https://cdn/bundle", 1, 1000));
  emit(progress("https://cdn/bundle", 1, 500, 1000));
  EXPECT_DOUBLE_EQ(published.back().percent, 50);
  // The same request starts again with a smaller total. The fraction reached, 500 / 1000 = 0.5,
  // becomes the floor, and the overall total becomes the 500 bytes already received plus the 600
  // still to come.
  emit(started("https://cdn/bundle", 1, 600));  // the remaining range again
  EXPECT_DOUBLE_EQ(p->counters().download_bytes_floor, 0.5);
  EXPECT_EQ(p->counters().download_bytes_total, 600);
  EXPECT_EQ(p->counters().stage2_overall_total, 1100);
  EXPECT_DOUBLE_EQ(published.back().percent, 50);  // never goes down
  // Progress after the restart fills what lies above the floor: 0.5 + 0.5 * 300 / 600 = 0.75.
  emit(progress("https://cdn/bundle", 1, 300, 600));
  EXPECT_DOUBLE_EQ(published.back().percent, 75);
  const auto count = published.size();
  emit(progress("https://cdn/bundle", 1, 200, 600));  // below what was reported
  EXPECT_EQ(published.size(), count);
}

TEST_F(ProgressTest, ManifestDownloadEventsCountOnlyInTheirStage) {
  auto p = make(0);
  p->begin_manifest_download("https://cdn/m.manifest");
  // The response supplies the total of 400, so the 100 bytes that follow make 25 percent.
  emit(ev::HttpResponseStarted{"https://cdn/m.manifest", "", 9, 400, 0});
  emit(progress("https://cdn/m.manifest", 9, 100, 400));
  EXPECT_EQ(published.back().stage, 1u);
  EXPECT_DOUBLE_EQ(published.back().percent, 25);
  p->begin_update(0, 0, 0, 0, 1000);
  const auto count = published.size();
  emit(progress("https://cdn/m.manifest", 9, 300, 400));  // the manifest's URL during the update
  EXPECT_EQ(published.size(), count);
  EXPECT_EQ(p->counters().download_bytes_done, 0);
}

TEST_F(ProgressTest, PublishesAreThrottledByTheMinimumInterval) {
  auto p = make(0.01);
  p->begin_update(1000, 0, 0, 0, 0);
  ASSERT_EQ(published.size(), 1u);
  emit(ev::ExistingChunkCached{1, 2, 0, 10});
  EXPECT_EQ(published.size(), 1u);  // no time passed
  clock.advance(10ms);
  // An elapsed time equal to the interval is enough. The event held back earlier was still
  // counted, so the percentage is (10 + 10) / 1000 = 2.
  emit(ev::ExistingChunkCached{1, 2, 0, 10});
  EXPECT_EQ(published.size(), 2u);
  EXPECT_DOUBLE_EQ(published.back().percent, 2);
  emit(ev::ExistingChunkCached{1, 2, 0, 980});  // complete: always published
  EXPECT_EQ(published.size(), 3u);
}

TEST_F(ProgressTest, HandlerGoesWithTheProgress) {
  auto p = make(0);
  // One subscriber is the fixture's recorder, the other the progress object. The count can fall on
  // reset only if the subscribed handler doesn't itself keep the object alive.
  EXPECT_EQ(emitter->subscriber_count(), 2u);
  p.reset();
  EXPECT_EQ(emitter->subscriber_count(), 1u);
}

TEST_F(ProgressTest, DiagnosticsLineWithinItsRange) {
  runtime::log::CaptureScope capture;
  auto p = make(0, ProgressDiagSettings{true, 1000, std::pair{10.0, 90.0}});
  p->begin_update(100, 0, 0, 0, 0);  // 0 %: outside the range
  emit(ev::ExistingChunkCached{1, 2, 0, 50});
  // Two seconds exceed the 1000 ms between diagnostic lines, so the range alone keeps the 100
  // percent line out.
  clock.advance(2s);
  emit(ev::ExistingChunkCached{1, 2, 0, 50});  // 100 %: outside
  auto lines = capture.sink().find("patch progress diag");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, kProgressTarget);
  EXPECT_EQ(lines[0].field_value("stage"), "Update");
  EXPECT_EQ(lines[0].field_value("percent"), "50");
  EXPECT_EQ(lines[0].field_value("download_done"), "50");
}

}  // namespace
}  // namespace patcher::patch::executor
