/*
 * Tests log pruning on real files in a temporary folder: the first two tests fill it, call
 * prune_agent_logs, then check the returned outcome and the captured log events. The file names
 * carry the day, so a row can state by day number which files must go. A remover passed in by the
 * second test stands in for deletions that fail, and the last test covers folders that give no
 * listing.
 */
#include "duskline/logging/log_pruner.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "runtime/log.hpp"
#include "testing/support/temp_dir.hpp"

namespace duskline::logging {
namespace {
namespace fs = std::filesystem;

// Pads the day to two digits so that name order is date order: unpadded, day 10 would sort before
// day 2.
std::string log_name(int day) { return fmt::format("2026-01-{:02}T10-00-00_42_Agent.log", day); }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LoggingPruner, PruningTable) {
  struct Case {
    std::string what;
    int agent_logs;           // days 1..n
    std::string current;      // current file name
    std::vector<std::string> extra_files;
    std::vector<int> expect_deleted_days;
    bool expect_pruned_event;
  } cases[] = {
      {"31 files: the oldest goes", 31, log_name(31), {}, {1}, true},
      {"30 files plus unrelated entries: nothing", 30, log_name(30), {"notes.txt", "x_agent.log"}, {}, false},
      {"current sorts oldest: kept", 33, log_name(1), {}, {2, 3}, true},
      {"lower-case suffix never counts", 30, log_name(30), {"2025-01-01T00-00-00_1_agent.log"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    for (int d = 1; d <= c.agent_logs; ++d) testing_support::write_file(dir / log_name(d), "x");
    for (const auto& f : c.extra_files) testing_support::write_file(dir / f, "x");
    // In the rows with 30 logs, counting this folder would make 31 entries, and a pruning event
    // would follow where none is expected.
    fs::create_directory(dir / "2000-01-01T00-00-00_1_Agent.log");  // a folder is not a log file
    runtime::log::CaptureScope capture;

    const auto outcome = prune_agent_logs(dir.path(), c.current);

    const auto left = names_in(dir.path());
    for (int d : c.expect_deleted_days) EXPECT_FALSE(left.contains(log_name(d))) << d;
    EXPECT_TRUE(left.contains(c.current));
    EXPECT_TRUE(left.contains("2000-01-01T00-00-00_1_Agent.log"));
    // The loop above only proves that the listed days are gone; the count shows that no others
    // were deleted.
    EXPECT_EQ(outcome.deleted, c.expect_deleted_days.size());
    EXPECT_EQ(outcome.failed, 0u);
    const auto pruned = capture.sink().find("pruned old agent logs");
    // Ends the test here on a wrong count, since pruned[0] is read below.
    ASSERT_EQ(pruned.size(), c.expect_pruned_event ? 1u : 0u);
    if (c.expect_pruned_event) {
      EXPECT_EQ(pruned[0].field_value("deleted"), std::to_string(c.expect_deleted_days.size()));
      EXPECT_EQ(pruned[0].field_value("failed"), "0");
      // The field gives the limit, not the number of files left: with 33 logs and day 1 current,
      // days 4 to 33 are the newest 30, days 2 and 3 go, and 31 logs remain.
      EXPECT_EQ(pruned[0].field_value("retained"), "30");
      EXPECT_TRUE(pruned[0].in_span("prune_agent_logs"));
    }
    EXPECT_FALSE(capture.sink().contains("failed to delete expired agent logs"));
  }
}

TEST(LoggingPruner, FailedAndVanishedDeletionsAreCountedApart) {
  testing_support::TempDir dir;
  for (int d = 1; d <= 34; ++d) testing_support::write_file(dir / log_name(d), "x");
  runtime::log::CaptureScope capture;
  // Expired, newest first: days 4, 3, 2, 1. Day 4 is held open, day 3 vanished.
  auto remove = [&](const fs::path& p) -> std::error_code {
    if (p.filename() == log_name(4)) return std::make_error_code(std::errc::device_or_resource_busy);
    if (p.filename() == log_name(3)) return std::make_error_code(std::errc::no_such_file_or_directory);
    return remove_file(p);
  };
  const auto outcome = prune_agent_logs(dir.path(), log_name(34), remove);
  // Days 2 and 1 are really removed; day 3, already missing, adds to neither count.
  EXPECT_EQ(outcome.deleted, 2u);
  EXPECT_EQ(outcome.failed, 1u);
  const auto failed = capture.sink().find("failed to delete expired agent logs");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field_value("failed"), "1");
  EXPECT_EQ(failed[0].field_value("first_path"), (dir / log_name(4)).string());
  EXPECT_EQ(capture.sink().find("pruned old agent logs").at(0).field_value("failed"), "1");
}

TEST(LoggingPruner, UnlistableOrRelativeFolderWarnsAndDeletesNothing) {
  for (const fs::path& dir : {fs::path("/nonexistent-orv-log-dir"), fs::path("ProjectOrvalinde/Logs/Agent")}) {
    runtime::log::CaptureScope capture;
    const auto outcome = prune_agent_logs(dir, "x_Agent.log");
    EXPECT_FALSE(outcome.listed);
    EXPECT_EQ(capture.sink().find("failed to list agent logs for pruning").size(), 1u) << dir;
  }
}

}  // namespace
}  // namespace duskline::logging
