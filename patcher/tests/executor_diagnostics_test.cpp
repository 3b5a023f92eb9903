// The file-stage and slice watchdogs and the timing summaries on a manual clock.

#include <thread>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "patcher/patch/executor/pipeline/file_watchdog.hpp"
#include "patcher/patch/executor/pipeline/slice_watchdog.hpp"
#include "patcher/patch/executor/timing/timing_summary.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

using namespace std::chrono_literals;
// Text of the file watchdog's warning, by which the tests count how often it fired.
constexpr std::string_view kWarning = "Executor watchdog: no progress within timeout";

TEST(ExecutorWatchdog, StageNames) {
  EXPECT_EQ(file_plan_stage_name(1), "ensure_dir");
  // Numbers past the last stage give "unknown". Each plan has its own table, so 5 is out of range
  // here while the other one runs up to 12.
  EXPECT_EQ(file_plan_stage_name(5), "unknown");
  EXPECT_EQ(apply_file_plan_stage_name(2), "set_len");
  EXPECT_EQ(apply_file_plan_stage_name(12), "complete");
  EXPECT_EQ(apply_file_plan_stage_name(13), "unknown");
}

TEST(ExecutorWatchdog, WarnsOnlyWhileNoStageIsEntered) {
  runtime::log::CaptureScope capture;
  runtime::ManualClock clock;
  // The state is built without starting a task, so nothing runs in the background: the test moves
  // the clock and calls tick itself. The timeout is 1000 ms.
  FileWatchdog dog(FileWatchdog::make_state("apply_file_plan", "game/a.pak", 0x2A, 1000, apply_file_plan_stage_name, clock));
  dog.mark_stage(0);
  // A job that changes stage every 400 ms never warns.
  for (std::uint8_t stage = 1; stage <= 5; ++stage) {
    // The stages are entered at 400, 800, 1200, 1600 and 2000 ms, with ticks at 800 and 1600. The
    // total is twice the timeout, but each tick comes right after a stage change, which restarts
    // the measurement.
    clock.advance(400ms);
    dog.mark_stage(stage);
    if (stage % 2 == 0) EXPECT_TRUE(FileWatchdog::tick(*dog.state()));
  }
  EXPECT_FALSE(capture.sink().contains(kWarning));

  // Stuck in set_len: a warning at every tick.
  dog.mark_stage(2);
  for (int i = 0; i < 3; ++i) {
    // The ticks come 1000, 2000 and 3000 ms after the stage was entered. A warning does not
    // silence the following ones, so a long stall keeps showing in the log.
    clock.advance(1000ms);
    // True tells the caller to go on ticking; a stall is reported but does not end the watchdog.
    EXPECT_TRUE(FileWatchdog::tick(*dog.state()));
  }
  auto warnings = capture.sink().find(kWarning);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].level, runtime::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, kFileTarget);
  EXPECT_EQ(warnings[0].field_value("label"), "apply_file_plan");
  EXPECT_EQ(warnings[0].field_value("path"), "game/a.pak");
  EXPECT_EQ(warnings[0].field_value("path_id"), "000000000000002A");
  EXPECT_EQ(warnings[0].field_value("stage"), "set_len");
}

TEST(ExecutorWatchdog, EndsAtTheTickAfterItsHandleGoes) {
  runtime::log::CaptureScope capture;
  boost::asio::io_context io;
  runtime::ManualClock clock;
  auto dog = FileWatchdog::start(io.get_executor(), "file_plan", "a", 1, 1, file_plan_stage_name, clock);
  ASSERT_NE(dog, nullptr);
  // The state is shared with the task, so it can still be examined after the handle is gone.
  auto state = dog->state();
  dog.reset();
  // The manual clock never moves in this test, yet run returns, so the end of the task does not
  // depend on that clock.
  io.run();  // returns once the task has ended
  EXPECT_FALSE(state->active);
  EXPECT_FALSE(capture.sink().contains(kWarning));
  // Without a timeout no watchdog is created, and callers get a null handle they must allow for.
  EXPECT_EQ(FileWatchdog::start(io.get_executor(), "file_plan", "a", 1, std::nullopt, file_plan_stage_name), nullptr);
}

TEST(ExecutorSliceWatchdog, WarnsWithTheChunkItIsStuckAtUntilItsHandleGoes) {
  constexpr std::string_view kStuck = "Slice watchdog: no progress within timeout";
  runtime::log::CaptureScope capture;
  runtime::ManualClock clock;
  auto dog = std::make_unique<SliceWatchdog>(SliceWatchdog::make_state("game/a.pak", 8388608, 4096, 1000, clock));
  auto state = dog->state();
  // Progress every 600 ms: quiet.
  for (std::uint64_t i = 0; i < 4; ++i) {
    clock.advance(600ms);
    // The state 0xFFFFFFFF is logged as "-1", that is, as a signed 32-bit number. The last pass
    // reports index 3, which the warnings below must show.
    dog->progress(i, 0xAB, 0xFFFFFFFFu);
    EXPECT_TRUE(SliceWatchdog::tick(*state));
  }
  EXPECT_FALSE(capture.sink().contains(kStuck));
  // Stuck at entry 3, a download: one warning a period.
  clock.advance(999ms);
  // The last progress was at 2400 ms. At 999 ms after it the tick is silent, at exactly 1000 ms it
  // warns, and at 2000 ms it warns again: three ticks, two warnings.
  EXPECT_TRUE(SliceWatchdog::tick(*state));
  clock.advance(1ms);
  EXPECT_TRUE(SliceWatchdog::tick(*state));
  clock.advance(1000ms);
  EXPECT_TRUE(SliceWatchdog::tick(*state));
  auto warnings = capture.sink().find(kStuck);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, runtime::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "patcher::patch::executor::pipeline::slice");
  EXPECT_EQ(warnings[0].field_value("path"), "game/a.pak");
  EXPECT_EQ(warnings[0].field_value("slice_offset"), "8388608");
  EXPECT_EQ(warnings[0].field_value("slice_len"), "4096");
  EXPECT_EQ(warnings[0].field_value("chunk_index"), "3");
  EXPECT_EQ(warnings[0].field_value("chunk_id"), "00000000000000AB");
  EXPECT_EQ(warnings[0].field_value("chunk_state"), "-1");
  dog.reset();
  clock.advance(5000ms);
  // The handle is gone, so tick returns false and logs nothing, although far more than the timeout
  // has passed.
  EXPECT_FALSE(SliceWatchdog::tick(*state));
  EXPECT_EQ(capture.sink().find(kStuck).size(), 2u);
  boost::asio::io_context io;
  EXPECT_EQ(SliceWatchdog::start(io.get_executor(), "a", 0, 1, std::nullopt, clock), nullptr);
}

TEST(ExecutorTimingSummary, OneReportPerIntervalWithRates) {
  runtime::log::CaptureScope capture;
  runtime::ManualClock clock;
  ReadTiming timing(1000, clock, nullptr);
  // The first record starts the interval and cannot be followed by a report until 1000 ms later,
  // but its own time and bytes already count.
  timing.record(ReadTiming::Step::InternalRead, 500, 1048576);  // sets the reference instant
  clock.advance(999ms);
  // Bytes with no measured time must give a rate of 0, not a division by zero.
  timing.record(ReadTiming::Step::Hash, 0, 4096);  // 0 ms with bytes
  EXPECT_FALSE(capture.sink().contains("Read timing summary"));
  clock.advance(1ms);
  // This record falls due at exactly 1000 ms and is included in the report it triggers: 1 MiB in
  // 250 ms is 4 MiB/s, and the first record's 1 MiB in 500 ms is 2 MiB/s.
  timing.record(ReadTiming::Step::CacheRead, 250, 1048576);
  auto events = capture.sink().find("Read timing summary");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "patcher::read_timing");
  EXPECT_EQ(events[0].field_value("interval_ms"), "1000");
  EXPECT_EQ(events[0].field_value("internal_read_ms"), "500");
  EXPECT_EQ(events[0].field_value("internal_read_mib_s"), "2");
  EXPECT_EQ(events[0].field_value("cache_read_mib_s"), "4");
  EXPECT_EQ(events[0].field_value("hash_mib_s"), "0");
}

TEST(ExecutorTimingSummary, BytesOnlyPeriodLogsNothingButResets) {
  runtime::log::CaptureScope capture;
  runtime::ManualClock clock;
  SliceTiming timing(1000, clock, nullptr);
  timing.report_if_due();  // reference instant
  clock.advance(1s);
  // The interval has passed, but no time was recorded, so nothing is logged. The 4096 bytes are
  // dropped all the same and a new interval begins.
  timing.record_write(0, 4096);
  EXPECT_FALSE(capture.sink().contains("Slice timing summary"));
  clock.advance(1s);
  // One interval later, 1 MiB in 100 ms gives 10 MiB/s, and only this record is in the report.
  timing.record_read(100, 1048576);
  auto events = capture.sink().find("Slice timing summary");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_value("slices"), "1");
  EXPECT_EQ(events[0].field_value("write_mib_s"), "0");  // the earlier bytes were reset
  EXPECT_EQ(events[0].field_value("read_mib_s"), "10");
}

TEST(ExecutorTimingSummary, ConcurrentChecksReportOnce) {
  runtime::log::CaptureScope capture;
  runtime::ManualClock clock;
  SliceTiming timing(1000, clock, nullptr);
  timing.report_if_due();
  // The period needs some measured time, as one holding only bytes is not logged.
  timing.record_hash(5);
  // The interval is over before any thread starts, so the report is due for all eight and only one
  // of them may take it.
  clock.advance(1s);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread installs its own copy of the capture context, so that its log events reach this
    // test's sink. Otherwise a duplicate report from another thread could go unnoticed.
    threads.emplace_back([&, ctx = capture.context()] {
      runtime::log::ContextGuard guard(ctx);
      timing.report_if_due();
    });
  }
  // All threads must have finished before the events are counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.sink().find("Slice timing summary").size(), 1u);
}

}  // namespace
}  // namespace patcher::patch::executor
