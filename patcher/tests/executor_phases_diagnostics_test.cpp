// The "Executor chunk progress" line on a manual clock.

#include <gtest/gtest.h>

#include "patcher/patch/executor/phases/chunk_progress.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::phases {
namespace {

using Kind = ExecutorChunkProgress::Kind;

// Feeds chunk counts and bytes into ExecutorChunkProgress and reads back the log lines it writes.
// A manual clock decides when an interval has passed, and a capture scope opened before the first
// record collects the lines. Each line shows the totals of its own moment; what is recorded
// between two lines appears in the later one.
TEST(ExecutorPhasesChunkProgress, OneLinePerIntervalWithTotalsAndRates) {
  runtime::log::CaptureScope capture;
  runtime::ManualClock clock;
  ExecutorChunkProgress progress(10, 4 * 1048576, 250, clock);
  progress.record(Kind::Downloaded, 2, 1048576);
  EXPECT_TRUE(capture.sink().find("Executor chunk progress").empty());
  clock.advance(std::chrono::milliseconds(500));
  // 500 ms exceed the interval of 250, so this record writes a line that includes itself: 3 of 10
  // chunks and 2 of 4 MiB, hence 7 chunks remaining and 50 percent.
  progress.record(Kind::Internal, 1, 1048576);
  progress.record(Kind::Cached, 1, 1048576);  // same instant: no second line
  progress.record(Kind::External, 0, 99);     // no chunks: not a record
  auto lines = capture.sink().find("Executor chunk progress");
  ASSERT_EQ(lines.size(), 1U);
  const auto& line = lines[0];
  EXPECT_EQ(line.target, "patcher::executor_diag");
  EXPECT_EQ(line.field_value("percent"), runtime::log::format_float(50.0));
  EXPECT_EQ(line.field_value("runs"), "2");
  EXPECT_EQ(line.field_value("chunks_remaining"), "7");
  EXPECT_EQ(line.field_value("mib_per_s"), runtime::log::format_float(4.0));  // 2 MiB in 0.5 s
  EXPECT_EQ(line.field_value("downloaded_chunks"), "2");
  EXPECT_EQ(line.field_value("internal_bytes"), "1048576");
  // The cached chunk was recorded after this line had been written, so it is missing here.
  EXPECT_EQ(line.field_value("cached_chunks"), "0");
  clock.advance(std::chrono::milliseconds(300));
  // 300 ms after the first line the next one is due. Its interval has two runs, the cached one and
  // this one; the record without chunks does not count.
  progress.record(Kind::External, 1, 10);
  lines = capture.sink().find("Executor chunk progress");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1].field_value("interval_runs"), "2");
}

TEST(ExecutorPhasesChunkProgress, NoBytesPlannedReportsZeroPercent) {
  runtime::log::CaptureScope capture;
  runtime::ManualClock clock;
  // With 0 bytes planned, the percentage would divide by zero and the 10 recorded bytes would push
  // the remainder below zero; both are reported as 0.
  ExecutorChunkProgress progress(0, 0, 1, clock);
  clock.advance(std::chrono::milliseconds(5));
  progress.record(Kind::Downloaded, 1, 10);
  auto lines = capture.sink().find("Executor chunk progress");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].field_value("percent"), runtime::log::format_float(0.0));
  EXPECT_EQ(lines[0].field_value("bytes_remaining"), "0");
}

}  // namespace
}  // namespace patcher::patch::executor::phases
