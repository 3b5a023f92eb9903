// The remove phase against a real install folder and patch database.

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "patcher/patch/executor/phases/remove_phase.hpp"
#include "patcher/tests/executor_phases_test_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::phases::test {
namespace {

using planner::PatchPlan;
using planner::RemovePlan;

// Plan directory 0 is "d"; its files name it as their parent.
PatchPlan plan_removing(const std::vector<std::string>& files_in_d, bool remove_d, std::uint32_t chunk_refs = 0) {
  PatchPlan plan;
  plan.directories.push_back({"d", -1});
  for (const auto& name : files_in_d) {
    plan.remove_plans.push_back(RemovePlan{path_id("d/" + name), 0, chunk_refs, path_id("d")});
  }
  // The directory's entry shares the list with the files and carries 0 where a file has its path
  // id. With remove_d false, no entry asks for the directory itself.
  if (remove_d) plan.remove_plans.push_back(RemovePlan{0, 0, 0, 0});
  return plan;
}

TEST_F(PhasesTest, ExecutorPhasesRemoveDeletesFilesThenTheirDirectory) {
  // install puts the file on disk and its rows in the database, so the test can check that removal
  // clears both sides.
  install("d/a", "aaaa");
  install("d/b", "bbbbbbbb");
  // A file outside the plan has to survive on disk and in the database, since the phase may touch
  // just what the plan lists.
  install("keep", "kk");
  auto result = run(execute_remove_plans(context(plan_removing({"a", "b"}, true), {}, 1)));
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  EXPECT_FALSE(std::filesystem::exists(root / "d"));
  EXPECT_TRUE(std::filesystem::exists(root / "keep"));
  EXPECT_FALSE(row_of("d/a"));
  EXPECT_EQ(chunk_rows("d/b"), 0U);
  EXPECT_TRUE(row_of("keep"));
  EXPECT_EQ(events_of<events::event::DeletedFileRemoved>().size(), 2U);
  ASSERT_EQ(events_of<events::event::DirectoryRemoved>().size(), 1U);
  // The directory event comes last: it waited for both files.
  EXPECT_TRUE(std::holds_alternative<events::event::DirectoryRemoved>(seen.back()));
}

TEST_F(PhasesTest, ExecutorPhasesRemoveEmptyPlanDoesNothing) {
  // With no removals there is no job whose end could complete the phase, so it has to return by
  // itself.
  auto result = run(execute_remove_plans(context({}, {})));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(seen.empty());
}

TEST_F(PhasesTest, ExecutorPhasesRemoveSharingViolationRetriedWithPolicyDelays) {
  install("d/a", "aaaa");
  // The fault is set without a count and keeps failing the removal of d/a, so the retries cannot
  // succeed and the phase has to go through its whole series of delays.
  fs.add(platform::Fault::fail(platform::FaultOp::RemoveFile, "d/a", EBUSY));
  auto result = run(execute_remove_plans(context(plan_removing({"a"}, false), {})));
  ASSERT_FALSE(result.has_value());
  // The delays double from half a second, and after the third one the phase gives up and returns
  // the error.
  EXPECT_EQ(sleeper.taken(), (std::vector<double>{0.5, 1.0, 2.0}));
  ASSERT_EQ(result.error().chain().front(), "Error removing file from disk");
  // The outer layer says what the phase was doing; the source beneath it keeps the operation and
  // the system's error number, which the text of the outer layer lacks.
  const auto* access = result.error().source()->get_if<PatcherError::WindowsFileAccess>();
  ASSERT_NE(access, nullptr) << chain_text(result.error());
  EXPECT_EQ(access->info.operation, WindowsFileAccessOperation::DeleteFile);
  EXPECT_EQ(access->info.raw_os_error, EBUSY);
  EXPECT_TRUE(std::filesystem::exists(root / "d/a"));
  EXPECT_TRUE(row_of("d/a"));  // the database still describes the file on disk
}

TEST_F(PhasesTest, ExecutorPhasesRemoveNonEmptyDirectoryIsLoggedAndSkipped) {
  install("d/a", "aaaa");
  // Written without install, so neither the plan nor the database knows this file, and it keeps d
  // from being empty.
  std::ofstream(root / "d/untracked") << "x";
  runtime::log::CaptureScope capture;
  auto result = run(execute_remove_plans(context(plan_removing({"a"}, true), {})));
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  EXPECT_TRUE(std::filesystem::exists(root / "d/untracked"));
  EXPECT_EQ(sleeper.taken().size(), 3U);
  EXPECT_TRUE(capture.sink().contains("Error removing deleted directory d"));
  // The event is sent and the phase succeeds even though d is still on disk. A listener must
  // therefore not take DirectoryRemoved as proof that the directory is gone; the log line is what
  // tells of the failure.
  EXPECT_EQ(events_of<events::event::DirectoryRemoved>().size(), 1U);
}

TEST_F(PhasesTest, ExecutorPhasesRemoveMissingRowEndsBeforeAnyDeletion) {
  install("d/a", "aaaa");
  // ghost gets a file but no database row, which is the condition the phase has to refuse.
  std::ofstream(root / "d/ghost") << "g";
  auto result = run(execute_remove_plans(context(plan_removing({"a", "ghost"}, false), {})));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            fmt::format("Invalid state: File {} missing from database", planner::format_id(path_id("d/ghost"))));
  // d/a has a row and stands before ghost in the plan, yet it stays. The rows of the whole plan
  // are checked before the first deletion; checking each file just before its own removal could
  // leave the plan half carried out.
  EXPECT_TRUE(std::filesystem::exists(root / "d/a"));
}

TEST_F(PhasesTest, ExecutorPhasesRemoveNeverDeletesThroughALinkedDirectory) {
  testing_support::TempDir outside{"orv-outside"};
  std::ofstream(outside / "a") << "precious";
  // d is itself a link to a folder outside the root. Following the path d/a would reach a file
  // that does not belong to the install.
  std::filesystem::create_directory_symlink(outside.path(), root / "d");
  database::FileRow row;
  row.path = "d/a";
  row.path_id = planner::to_signed(path_id("d/a"));
  // Without this row the phase would already stop at the missing-row check, and the check for
  // links would not be reached.
  ASSERT_TRUE(run(db->UpdateFile(row)).has_value());
  auto result = run(execute_remove_plans(context(plan_removing({"a"}, false), {})));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(chain_text(result.error()).find("passes through the symbolic link"), std::string::npos)
      << chain_text(result.error());
  EXPECT_EQ(read_file(outside / "a"), "precious");
}

TEST_F(PhasesTest, ExecutorPhasesRemoveReadOnlyFileIsDeleted) {
  install("d/a", "aaaa", 2);
  // The file loses its write permission, and the phase must not take that as a reason to refuse.
  // On POSIX the right to delete comes from the containing directory, not from the file's own
  // mode.
  std::filesystem::permissions(root / "d/a", std::filesystem::perms::owner_read);
  auto result = run(execute_remove_plans(context(plan_removing({"a"}, false), {})));
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  EXPECT_FALSE(std::filesystem::exists(root / "d/a"));
}

TEST_F(PhasesTest, ExecutorPhasesRemoveCachesReferencedChunksFirst) {
  install("d/a", "aaaabbbb");
  // The plan counts two references to the file's chunks, so the content has to be cached while the
  // file still exists; after the deletion there is nothing left to read.
  auto result = run(execute_remove_plans(context(plan_removing({"a"}, false, 2), {})));
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  ASSERT_EQ(slices.cache_calls.size(), 1U);
  EXPECT_EQ(slices.cache_calls[0].path_id, path_id("d/a"));
  // The one request ends at 8, the length of the file, so the content is asked for up to its last
  // byte.
  EXPECT_EQ(slices.cache_calls[0].end, 8U);
}

TEST_F(PhasesTest, ExecutorPhasesRemoveFileAnInterruptedRunDeletedLosesItsRows) {
  // The row is still there, the file is not (a run that crashed deleted it
  // before its rows went): the rows go, and nothing is read.
  install("d/a", "aaaabbbb");
  std::filesystem::remove(root / "d/a");
  auto result = run(execute_remove_plans(context(plan_removing({"a"}, false, 2), {})));
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  // The same plan does ask for the chunks when the file is there, so the empty list here follows
  // from the missing file.
  EXPECT_TRUE(slices.cache_calls.empty());
  EXPECT_FALSE(row_of("d/a"));
  EXPECT_EQ(chunk_rows("d/a"), 0U);
  // The event is sent although this run deleted nothing itself, so listeners still learn that the
  // file is gone.
  EXPECT_EQ(events_of<events::event::DeletedFileRemoved>().size(), 1U);
}

// Passes every call on; a file's removal cancels the execution's token once
// the file is gone, as a cancelled patch request would while it runs.
class CancelsOnRemoval final : public platform::FileSystem {
 public:
  CancelsOnRemoval(platform::FileSystem& base, runtime::CancellationToken token)
      : base_(base), token_(std::move(token)) {}
  platform::IoResult<std::unique_ptr<platform::File>> open(const std::filesystem::path& p,
                                                           platform::OpenMode m) override {
    return base_.open(p, m);
  }
  platform::IoResult<platform::EntryStatus> symlink_status(const std::filesystem::path& p) override {
    return base_.symlink_status(p);
  }
  platform::IoResult<void> remove_file(const std::filesystem::path& p) override {
    // Removal comes first and the cancellation second, whatever the result. The token thus changes
    // in the gap between the file's deletion and the removal of its rows, which is the moment the
    // test is about.
    auto removed = base_.remove_file(p);
    token_.cancel();
    return removed;
  }
  platform::IoResult<void> remove_directory(const std::filesystem::path& p) override {
    return base_.remove_directory(p);
  }
  platform::IoResult<bool> may_modify_directory(const std::filesystem::path& p) override {
    return base_.may_modify_directory(p);
  }
  platform::IoResult<bool> may_write(const std::filesystem::path& p) override { return base_.may_write(p); }
  platform::IoResult<void> create_directory(const std::filesystem::path& p) override {
    return base_.create_directory(p);
  }
  platform::IoResult<void> create_symlink(const std::string& t, const std::filesystem::path& p) override {
    return base_.create_symlink(t, p);
  }
  platform::IoResult<std::string> read_link(const std::filesystem::path& p) override { return base_.read_link(p); }
  platform::IoResult<void> set_mode(const std::filesystem::path& p, std::uint32_t m) override {
    return base_.set_mode(p, m);
  }
  platform::IoResult<void> set_modified_time(const std::filesystem::path& p, std::int64_t t) override {
    return base_.set_modified_time(p, t);
  }
  platform::IoResult<std::unique_ptr<platform::DirectoryListing>> list_directory(const std::filesystem::path& p) override {
    return base_.list_directory(p);
  }
  platform::IoResult<void> rename(const std::filesystem::path& f, const std::filesystem::path& t, bool replace) override {
    return base_.rename(f, t, replace);
  }

 private:
  platform::FileSystem& base_;
  // A copy that shares its state with the original: cancelling it here shows in the token of the
  // context.
  runtime::CancellationToken token_;
};

TEST_F(PhasesTest, ExecutorPhasesRemoveADeletionCancelledWhileItRunsStillLosesItsRows) {
  // Rows left behind a deleted file would make the next plan read its chunks
  // from a file that is gone.
  install("d/a", "aaaabbbb");
  auto c = context(plan_removing({"a"}, false, 2), {});
  CancelsOnRemoval cancelling(fs, c->token);
  // The context now points at a local object, which has to live until run has returned.
  c->file_system = &cancelling;
  auto result = run(execute_remove_plans(c));
  // Proves that the removal went through the wrapper; otherwise the checks below would just
  // describe an ordinary deletion.
  ASSERT_TRUE(c->token.is_cancelled());
  EXPECT_FALSE(std::filesystem::exists(root / "d/a"));
  EXPECT_FALSE(row_of("d/a"));
  EXPECT_EQ(chunk_rows("d/a"), 0U);
  // Both outcomes are allowed, as the phase may finish its last job before it notices the
  // cancellation. If it does fail, the error beneath its context layers has to be Cancelled and
  // not a fault of the row removal.
  if (!result) EXPECT_TRUE(result.error().without_context().is<PatcherError::Cancelled>()) << chain_text(result.error());
}

TEST_F(PhasesTest, ExecutorPhasesRemoveOutsideCancellationDrainsRunningJobs) {
  install("d/a", "aaaa");
  install("d/b", "bbbb");
  // d/a cancels once d/b runs, and d/b finishes only after the cancellation:
  // events, not delays, so a slow machine cannot reorder them.
  std::atomic<bool> slow_job_started = false, slow_job_finished = false;
  // Both files carry one chunk reference, so both jobs pass through here before their deletion.
  // The captures live in the lambda object stored in slices.on_cache, not in the coroutine's
  // frame, so that object must stay in place until both jobs have ended.
  slices.on_cache = [&](const PhaseContext& c, std::uint64_t id) -> asio::awaitable<PatcherResult<void>> {
    const bool cancels = id == path_id("d/a");
    if (!cancels) slow_job_started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Each job waits for the other's signal: d/a for the start of d/b, d/b for the cancellation.
    // The bound of 2000 rounds of 5 ms, about 10 seconds, lets a job go on when the signal does
    // not come, so the test fails instead of hanging.
    for (int i = 0; i < 2000 && !(cancels ? slow_job_started.load() : c.token.is_cancelled()); ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (cancels) {
      c.token.cancel();  // as a cancelled patch request would, while d/b still runs
    } else {
      // Keeps d/b busy a little longer after the cancellation. A phase that returned without
      // waiting for it would leave slow_job_finished false.
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
      slow_job_finished = true;
    }
    // Both jobs report success here, so the failure expected below has to come from the
    // cancellation and not from the caching step.
    co_return PatcherResult<void>{};
  };
  auto result = run(execute_remove_plans(context(plan_removing({"a", "b"}, true, 1), {})));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(slow_job_finished);
  EXPECT_TRUE(std::filesystem::exists(root / "d"));  // never released
}

}  // namespace
}  // namespace patcher::patch::executor::phases::test
