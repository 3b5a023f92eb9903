// The write phase, file plan application and link plans against a real
// install folder and patch database, with slices copied from the fixture.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "patcher/patch/executor/phases/remove_phase.hpp"
#include "patcher/patch/executor/phases/write_phase.hpp"
#include "patcher/tests/executor_phases_test_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::phases::test {
namespace {

using planner::FilePlan;
using planner::PatchPlan;
using planner::SlicePlan;

// A multiple of 100, so the division by 100 in the row checks loses nothing: kTime / 100 is
// 17000000001234567, and with the offset added the row holds 133444736001234567.
constexpr std::uint64_t kTime = 1'700'000'000'123'456'700;  // ns since 1970

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits. A path that does not exist gives 0, because the struct starts zeroed.
std::uint32_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
// Like mode_of, reads the link itself, which is how the symlink test can check a link's own time.
// The result is in nanoseconds since 1970 and compares directly with kTime.
std::int64_t mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Builds a manifest and a plan together: each file plan writes its target
// in slices of `slice` bytes.
struct Scenario {
  Manifest manifest;
  PatchPlan plan;
  // Keyed by the full path, under which the slice pipeline looks the bytes up.
  std::map<std::string, std::vector<std::uint8_t>> targets;

  // The rows' chunking_version of 4 and max_chunk_size of 256 that the first test expects come
  // from this entry.
  Scenario() { manifest.chunking_parameters.push_back({0, 4, 16, 64, 256}); }

  // Adds the missing parents first, by recursion: "new/deep" adds "new" under parent 0, then
  // "deep" under the id of "new". The id comes from the whole path and the name is only its last
  // part, so equal names in different folders stay apart.
  std::int64_t directory(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::int64_t parent = slash == std::string::npos ? 0 : directory(path.substr(0, slash));
    const auto id = planner::to_signed(path_id(path));
    // A folder shared by several files is entered once; later calls just return its id.
    for (const auto& d : manifest.directories) {
      if (d.id == id) return id;
    }
    manifest.directories.push_back({id, parent, slash == std::string::npos ? path : path.substr(slash + 1)});
    return id;
  }

  // Returns a reference into manifest.files, which the next call of file() or link() can
  // invalidate when the vector grows. Set the fields of one file before adding the next.
  File& file(const std::string& path, std::string_view bytes, std::uint64_t slice = 4) {
    File f;
    const auto slash = path.rfind('/');
    f.name = slash == std::string::npos ? path : path.substr(slash + 1);
    f.directory_id = slash == std::string::npos ? 0 : directory(path.substr(0, slash));
    f.size = bytes.size();
    f.chunk_ids.push_back(1);
    manifest.files.push_back(f);
    FilePlan fp;
    fp.path_id = path_id(path);
    fp.manifest_file_index = manifest.files.size() - 1;
    // Taken before the loop, so the count is what the loop adds. In the first test the files of
    // 11, 10 and 5 bytes get slices 0 to 2, 3 to 5, and 6 to 7.
    fp.slice_start = std::uint32_t(plan.slice_plans.size());
    // The last slice is cut to what is left: 10 bytes give 0-4, 4-8 and 8-10. Empty content gives
    // no slice.
    for (std::uint64_t off = 0; off < bytes.size(); off += slice) {
      plan.slice_plans.push_back(SlicePlan{off, std::min<std::uint64_t>(slice, bytes.size() - off), 0, 0});
    }
    fp.slice_count = std::uint32_t(plan.slice_plans.size()) - fp.slice_start;
    plan.file_plans.push_back(fp);
    targets[path] = {bytes.begin(), bytes.end()};
    return manifest.files.back();
  }

  // Planned like an empty file, so it has a file plan but no slices. It also leaves an empty entry
  // in `targets`, which a loop over the targets has to skip.
  File& link(const std::string& path, std::string target) {
    File& f = file(path, "");
    f.symlink_target = std::move(target);
    f.chunk_ids.clear();
    return f;
  }

  // `waiting` starts only after `first` has completed.
  void wait_for(const std::string& waiting, const std::string& first) {
    // The list belongs to the plan that finishes first and names the paths it releases, so
    // wait_for("a", "b") adds a to b's list. Nothing is added if no plan has the path `first`.
    for (auto& fp : plan.file_plans) {
      if (fp.path_id != path_id(first)) continue;
      // Dependencies of one plan are contiguous; append keeps that for tests
      // that give each plan at most one list, built in order.
      if (fp.dependency_count == 0) fp.dependency_start = std::uint32_t(plan.dependency_path_ids.size());
      plan.dependency_path_ids.push_back(path_id(waiting));
      ++fp.dependency_count;
    }
  }
};

class WritePhaseTest : public PhasesTest {
 protected:
  // Hands the pipeline its bytes before the phase starts. The context is kept in last_context so
  // that a test can look at its token and completed set after the run.
  PatcherResult<void> execute(Scenario& s, std::uint8_t jobs = 0) {
    slices.targets = s.targets;
    last_context = context(s.plan, s.manifest, jobs);
    return run(execute_write_plans(last_context));
  }
  std::shared_ptr<PhaseContext> last_context;
};

// Covers the three ways a file's length can change: made from nothing in folders that do not exist
// yet, grown from 2 to 10 bytes, and cut from 16 to 5.
TEST_F(WritePhaseTest, ExecutorPhasesWriteCreatesExtendsAndTruncatesFiles) {
  install("grow", "ab");
  // Gets four chunk rows, at 0, 4, 8 and 12.
  install("shrink", "0123456789abcdef");
  Scenario s;
  s.file("new/deep/file", "fresh bytes");
  s.file("grow", "abcdefghij");
  s.file("shrink", "ZYXWV");
  auto result = execute(s);
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  EXPECT_EQ(read_file(root / "new/deep/file"), "fresh bytes");
  EXPECT_EQ(read_file(root / "grow"), "abcdefghij");
  EXPECT_EQ(read_file(root / "shrink"), "ZYXWV");
  // The cut-off part was offered to the cache, its chunk rows removed.
  ASSERT_EQ(slices.cache_calls.size(), 1U);
  // From the new size, 5, up to the old size, 16.
  EXPECT_EQ(slices.cache_calls[0].begin, 5U);
  EXPECT_EQ(slices.cache_calls[0].end, 16U);
  EXPECT_EQ(chunk_rows("shrink"), 1U);  // the chunk at 4 held the new end: only 0 stays
  auto row = row_of("new/deep/file");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size, 11);
  EXPECT_EQ(row->chunking_version, 4);
  EXPECT_EQ(row->max_chunk_size, 256);
  // One pair of events per file, although the three files have eight slices between them.
  EXPECT_EQ(events_of<events::event::FileStarted>().size(), 3U);
  EXPECT_EQ(events_of<events::event::FileCompleted>().size(), 3U);
  EXPECT_EQ(last_context->completed.size(), 3U);
}

TEST_F(WritePhaseTest, ExecutorPhasesWriteStampsTimeAndPermissions) {
  install("ro", "old", 2);
  // The phase has to replace the content of a file whose mode does not let its owner write.
  std::filesystem::permissions(root / "ro", std::filesystem::perms::owner_read);  // as a previous run left it
  Scenario s;
  File& ro = s.file("ro", "read only");
  ro.read_only = 1;
  // The last use of `ro`: adding the next file may move the manifest's vector.
  ro.timestamp = kTime;
  s.file("tool", "#!/bin/sh").executable = 1;
  File& plain = s.file("plain", "text");
  // One nanosecond is less than the row's unit of 100, so the row must hold exactly the offset for
  // 1970.
  plain.timestamp = 1;
  auto result = execute(s);
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  EXPECT_EQ(read_file(root / "ro"), "read only");
  EXPECT_EQ(mode_of(root / "ro") & 0222, 0U);
  EXPECT_EQ(mtime_of(root / "ro"), std::int64_t(kTime));
  // Execute bits where the read bits are.
  const auto tool = mode_of(root / "tool");
  // Shifting by two moves each execute bit onto its read bit: 0755 gives 0444 on both sides, 0750
  // gives 0440. This holds whatever umask the test runs under.
  EXPECT_EQ((tool & 0111) << 2, tool & 0444);
  // Needed because the comparison above would also hold for a mode with no read and no execute
  // bits.
  EXPECT_NE(tool & 0100, 0U);
  auto row = row_of("ro");
  ASSERT_TRUE(row);
  // The row codes the mode as 2 for read-only and, for "tool" below, 1 for executable.
  EXPECT_EQ(row->permissions, 2);
  EXPECT_EQ(row->timestamp, std::int64_t(kTime / 100) + 116444736000000000);
  EXPECT_EQ(row_of("tool")->permissions, 1);
  EXPECT_EQ(row_of("plain")->timestamp, 116444736000000000);
}

// A file of one slice is finished inside that slice's write: its row goes
// in once, as the file ends (its time and mode set, its status read), not
// once with the slice and again afterwards.
TEST_F(WritePhaseTest, ExecutorPhasesWriteRecordsAFileOfOneSliceInOneWrite) {
  Scenario s;
  // 64 is more than the 9 bytes, so the file has a single slice.
  File& f = s.file("ro", "read only", 64);
  f.read_only = 1;
  f.timestamp = kTime;
  // The count runs on for the life of the database, so only the difference belongs to this run.
  const auto writes_before = db->row_batch().write_count();
  auto result = execute(s);
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  EXPECT_EQ(db->row_batch().write_count() - writes_before, 1U);
  EXPECT_EQ(mode_of(root / "ro") & 0222, 0U);
  auto row = row_of("ro");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->permissions, 2);
  EXPECT_EQ(row->size, 9);
  EXPECT_EQ(row->timestamp, std::int64_t(kTime / 100) + 116444736000000000);
}

// Lets one step after the data fail and checks two things: the outermost error text names that
// step, and the row tells what was really reached. The mode is set before the time, so a failed
// time step leaves the read-only mode recorded.
TEST_F(WritePhaseTest, ExecutorPhasesWriteModeAndTimeFailuresNameTheirStep) {
  struct Case {
    platform::FaultOp op;
    const char* context;
    std::int64_t recorded_permissions;  // the row as the logged stats update leaves it
  };
  const std::vector<Case> cases = {
      {platform::FaultOp::SetMode, "Error setting file permissions", 0},
      {platform::FaultOp::SetTime, "Error setting file timestamp", 2},
  };
  // In slices, and in one slice (finished right after that slice's rows).
  for (const std::uint64_t slice : {4, 64}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.context << ", slices of " << slice);
      // Clears the files and faults of the previous round, but not the database. The expected
      // permissions go 0, 2, 0, 2, so a row left over from the round before cannot pass for a new
      // one.
      std::filesystem::remove_all(root);
      fs.clear();
      Scenario s;
      File& f = s.file("f", "content", slice);
      f.read_only = 1;
      f.timestamp = kTime;
      fs.add(platform::Fault::fail(c.op, "f", EIO));
      auto result = execute(s);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().chain().front(), c.context) << chain_text(result.error());
      // The content is complete, since mode and time come after the last slice.
      EXPECT_EQ(read_file(root / "f"), "content");
      auto row = row_of("f");
      ASSERT_TRUE(row);
      EXPECT_EQ(row->permissions, c.recorded_permissions);
      EXPECT_EQ(row->size, 7);
    }
  }
}

// `a` stands first in the plan but must be written last, because it waits for both others.
TEST_F(WritePhaseTest, ExecutorPhasesWriteDependenciesOrderTheJobs) {
  Scenario s;
  s.file("a", "aaaa");
  s.file("b", "bbbb");
  s.file("c", "cccc");
  s.wait_for("a", "b");  // a starts after b
  s.wait_for("a", "c");  // and after c
  runtime::log::CaptureScope capture;
  // With one job at a time the order is fixed. Each file is a single slice, so the pipeline's list
  // has one entry per file.
  auto result = execute(s, 1);
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  EXPECT_EQ(slices.written(), (std::vector<std::string>{"b", "c", "a"}));
  // Logged when b ends and c is still open; the end of c then queues a.
  EXPECT_TRUE(capture.sink().contains("Waiting for 1 more dependencies to complete before queueing job to write file a"));
  EXPECT_TRUE(capture.sink().contains("Queueing dependent job to write file a"));
}

// Each file waits for the other, so neither can ever be queued. The phase has to report that as an
// error instead of waiting forever.
TEST_F(WritePhaseTest, ExecutorPhasesWriteDependencyCycleStalls) {
  Scenario s;
  s.file("a", "aaaa");
  s.file("b", "bbbb");
  s.wait_for("a", "b");
  s.wait_for("b", "a");
  auto result = execute(s);
  ASSERT_FALSE(result.has_value());
  const auto text = result.error().to_string();
  // Compares only the start, as either file may be given as the example.
  EXPECT_TRUE(text.starts_with("Invalid state: Write dependency graph stalled with 2 pending tasks (example: ")) << text;
  EXPECT_TRUE(slices.written().empty());
}

TEST_F(WritePhaseTest, ExecutorPhasesWriteDependencyOnUnknownPathIsHarmless) {
  Scenario s;
  s.file("a", "aaaa");
  // The list of `a` now names a path without a file plan, so when `a` ends there is no job to
  // release.
  s.plan.dependency_path_ids.push_back(path_id("nowhere"));
  s.plan.file_plans[0].dependency_count = 1;
  ASSERT_TRUE(execute(s).has_value());
}

TEST_F(WritePhaseTest, ExecutorPhasesWriteOpenSharingViolationRetried) {
  Scenario s;
  s.file("busy", "data");
  // The fault has no count and hits each attempt to open the file.
  fs.add(platform::Fault::fail(platform::FaultOp::Open, "busy", EBUSY));
  auto result = execute(s);
  ASSERT_FALSE(result.has_value());
  // Three waits mean four attempts, with the delay doubled each time.
  EXPECT_EQ(sleeper.taken(), (std::vector<double>{0.5, 1.0, 2.0}));
  EXPECT_EQ(result.error().chain().front(), "Error opening target file: " + (root / "busy").string());
  // The outermost error is only the context text; the typed error sits one level below it.
  const auto* access = result.error().source()->get_if<PatcherError::WindowsFileAccess>();
  ASSERT_NE(access, nullptr) << chain_text(result.error());
  EXPECT_EQ(access->info.operation, WindowsFileAccessOperation::OpenTargetFile);
}

TEST_F(WritePhaseTest, ExecutorPhasesWriteFullDiskFailsAtExtensionBeforeAnySlice) {
  Scenario s;
  s.file("full", "0123456789");
  // The file is brought to its full length before its first slice, so a full disk shows up here
  // and not halfway through the data.
  fs.add(platform::Fault::fail(platform::FaultOp::SetLen, "full", ENOSPC));
  auto result = execute(s);
  ASSERT_FALSE(result.has_value());
  const auto chain = result.error().chain();
  // Searched for, as the test does not fix its place in the chain; the system's own reason must be
  // the last text.
  EXPECT_NE(std::find(chain.begin(), chain.end(), "Error extending file to 10 bytes"), chain.end())
      << chain_text(result.error());
  EXPECT_NE(chain.back().find(std::strerror(ENOSPC)), std::string::npos) << chain_text(result.error());
  EXPECT_TRUE(slices.written().empty());
}

TEST_F(WritePhaseTest, ExecutorPhasesWriteFirstFailureWinsAndStopsTheRest) {
  Scenario s;
  s.file("bad", "xxxx");
  s.file("later", "llll");
  // Without this `later` could run beside `bad` and be on disk before the failure.
  s.wait_for("later", "bad");
  slices.on_slice = [](const PhaseContext&, std::string path) -> asio::awaitable<PatcherResult<void>> {
    // The hook runs before the bytes are written, so this slice leaves its file without data.
    if (path == "bad") co_return std::unexpected(PatcherError::invalid_data("chunk mismatch"));
    co_return PatcherResult<void>{};
  };
  auto result = execute(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(chain_text(result.error()), "Error processing slice 0-4 / Invalid data: chunk mismatch");
  EXPECT_FALSE(std::filesystem::exists(root / "later"));
  // The failure cancels the shared token, which is what stops the remaining work.
  EXPECT_TRUE(last_context->token.is_cancelled());
  // The failed file's real state is still recorded.
  EXPECT_TRUE(row_of("bad"));
}

TEST_F(WritePhaseTest, ExecutorPhasesWriteCancellationBetweenSlices) {
  Scenario s;
  // Three slices, so there are two more to skip after the first.
  s.file("f", "0123456789");
  slices.on_slice = [](const PhaseContext& c, std::string) -> asio::awaitable<PatcherResult<void>> {
    // The slice that cancels still succeeds and writes its bytes; the check before the next slice
    // ends the file.
    c.token.cancel();
    co_return PatcherResult<void>{};
  };
  auto result = execute(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<PatcherError::Cancelled>()) << chain_text(result.error());
  EXPECT_EQ(slices.written().size(), 1U);
}

// A cancelled phase must not return while a job is still running. `a` and `b` run at the same
// time, and `c` must never start because it waits for `a`.
TEST_F(WritePhaseTest, ExecutorPhasesWriteOutsideCancellationDrainsRunningJobs) {
  Scenario s;
  s.file("a", "aaaa");
  s.file("b", "bbbb");
  s.file("c", "cccc");
  s.wait_for("c", "a");
  // a cancels once b runs, and b finishes only after the cancellation:
  // events, not delays, so a slow machine cannot reorder them.
  std::atomic<bool> slow_job_started = false, slow_job_finished = false;
  slices.on_slice = [&](const PhaseContext& c, std::string path) -> asio::awaitable<PatcherResult<void>> {
    const bool cancels = path == "a";
    if (path == "b") slow_job_started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // `a` waits until b has started, the others until the token is cancelled. The limit of 2000
    // rounds of 5 ms makes a broken run fail after about ten seconds instead of hanging.
    for (int i = 0; i < 2000 && !(cancels ? slow_job_started.load() : c.token.is_cancelled()); ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (cancels) {
      c.token.cancel();  // as a cancelled patch request would, while b still runs
    } else {
      // Keeps b busy a little longer after the cancellation, so a phase that returned without
      // waiting would find slow_job_finished still false.
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
      if (path == "b") slow_job_finished = true;
    }
    co_return PatcherResult<void>{};
  };
  auto result = execute(s);
  ASSERT_FALSE(result.has_value());
  // Whichever job saw the token first reports it, as its own step's failure.
  EXPECT_TRUE(result.error().without_context().is<PatcherError::Cancelled>()) << chain_text(result.error());
  EXPECT_TRUE(slow_job_finished);
  EXPECT_FALSE(std::filesystem::exists(root / "c"));
}

TEST_F(WritePhaseTest, ExecutorPhasesWriteNeverFollowsALinkedDirectory) {
  testing_support::TempDir outside{"orv-outside"};
  // The folder the file should go into is a link to a place outside the install.
  std::filesystem::create_directory_symlink(outside.path(), root / "d");
  Scenario s;
  s.file("d/f", "evil");
  auto result = execute(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(chain_text(result.error()).find("symbolic link"), std::string::npos) << chain_text(result.error());
  EXPECT_FALSE(std::filesystem::exists(outside / "f"));
}

// A path through a link or a file is refused at once: no retry, no row,
// nothing made under the link's target.
TEST_F(WritePhaseTest, ExecutorPhasesWriteRefusedPathFailsWithoutRetry) {
  struct Case {
    bool link;
    const char* why;
  };
  for (const auto& c : {Case{true, "passes through the symbolic link"}, Case{false, "which is not a directory"}}) {
    SCOPED_TRACE(c.why);
    testing_support::TempDir outside{"orv-outside"};
    // remove_all deletes a link itself and not what it points to, so `outside` is left alone.
    std::filesystem::remove_all(root / "d");
    if (c.link) {
      std::filesystem::create_directory_symlink(outside.path(), root / "d");
    } else {
      std::ofstream(root / "d") << "in the way";
    }
    Scenario s;
    s.file("d/f", "evil");
    auto result = execute(s);
    ASSERT_FALSE(result.has_value());
    // Here the text has the path relative to the install root, whereas the sharing violation above
    // names the full path.
    EXPECT_EQ(result.error().chain().front(), "Error opening target file: d/f") << chain_text(result.error());
    EXPECT_NE(result.error().source()->get_if<PatcherError::PathConflict>(), nullptr) << chain_text(result.error());
    EXPECT_NE(chain_text(result.error()).find(c.why), std::string::npos) << chain_text(result.error());
    // The sleeper is shared by both rounds, so this also shows that the first one did not wait.
    EXPECT_TRUE(sleeper.taken().empty());
    EXPECT_FALSE(row_of("d/f"));
    EXPECT_FALSE(std::filesystem::exists(outside / "f"));
    std::filesystem::remove_all(root / "d");
  }
}

// Writing through the link would change the file outside. The old target must keep its bytes, and
// the path must now be a regular file.
TEST_F(WritePhaseTest, ExecutorPhasesWriteReplacesALinkAtAFilePathNotItsTarget) {
  testing_support::TempDir outside{"orv-outside"};
  std::ofstream(outside / "t") << "precious";
  std::filesystem::create_symlink(outside / "t", root / "f");
  Scenario s;
  s.file("f", "new");
  auto result = execute(s);
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  EXPECT_FALSE(std::filesystem::is_symlink(root / "f"));
  EXPECT_EQ(read_file(root / "f"), "new");
  EXPECT_EQ(read_file(outside / "t"), "precious");
}

TEST_F(WritePhaseTest, ExecutorPhasesSymlinkCreatedTimedAndRecorded) {
  std::filesystem::create_directories(root / "a/c");
  // A regular file at the link's path is replaced by the link.
  std::ofstream(root / "a/b") << "old file in the way";
  Scenario s;
  s.directory("a/c");
  File& link = s.link("a/b", "c");
  link.timestamp = kTime;
  // A trailing slash in a target is accepted.
  s.link("top", "a/c/");
  s.file("a/c/x", "x");
  auto result = execute(s);
  ASSERT_TRUE(result.has_value()) << chain_text(result.error());
  EXPECT_TRUE(std::filesystem::is_symlink(root / "a/b"));
  EXPECT_EQ(std::filesystem::read_symlink(root / "a/b"), "c");
  // The time is set on the link itself, which is why mtime_of uses lstat.
  EXPECT_EQ(mtime_of(root / "a/b"), std::int64_t(kTime));
  auto row = row_of("a/b");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->symlink, "c");
  EXPECT_EQ(row->size, 0);
  EXPECT_EQ(row->timestamp, std::int64_t(kTime / 100) + 116444736000000000);
  EXPECT_TRUE(last_context->completed.contains(path_id("a/b")));
}

TEST_F(WritePhaseTest, ExecutorPhasesSymlinkTargetsLeavingTheInstallAreRefused) {
  // Targets are resolved from the link's folder, a/. In "../../outside" the first step reaches the
  // root and the second leaves it; "b/../../../x" enters b, then climbs back over a and the root.
  // The last two are ordinary file names on POSIX and are refused all the same.
  for (std::string target : {"/etc/passwd", "../../outside", "b/../../../x", "..\\..\\x", "C:x"}) {
    Scenario s;
    s.link("a/link", target);
    auto result = execute(s);
    ASSERT_FALSE(result.has_value()) << target;
    EXPECT_NE(chain_text(result.error()).find("Unsafe symbolic link target"), std::string::npos) << target;
    EXPECT_FALSE(std::filesystem::is_symlink(root / "a/link")) << target;
  }
}

// A target safe alone can still lead out through a link already on disk
// (left by an older release, or planted); the link's own old target does
// not count, its new one does.
TEST_F(WritePhaseTest, ExecutorPhasesSymlinkChainsThroughLinksOnDiskAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> on_disk;  // path, target
    std::string target;                                        // of the new link a/s
    std::string refusal;                                       // empty: made
  };
  // Read as text, "up/../x" is just a/x. On disk a/up is the install root, so the ".." after it
  // leaves the install. With a/here pointing to ".", "here/x" stays inside as a/x and is allowed.
  const std::vector<Case> cases = {
      {"through a link to the root", {{"a/up", ".."}}, "up/../x",
       "Symbolic link \"a/s\" leads out of the install root through the links it passes: \"up/../x\""},
      {"through a link to its own folder", {{"a/here", "."}}, "here/x", ""},
      {"through a loop on disk", {{"a/loop", "loop"}}, "loop/x",
       "Symbolic link \"a/s\" never resolves: its chain of links loops"},
      {"through a link to an absolute path", {{"a/abs", "/"}}, "abs/etc",
       "Symbolic link \"a/s\" leads out of the install root through the links it passes: \"abs/etc\""},
      {"the link's own old target is replaced", {{"a/s", "../../../.."}}, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with only its own links in the folder.
    std::filesystem::remove_all(root / "a");
    std::filesystem::create_directories(root / "a");
    for (const auto& [path, target] : c.on_disk) std::filesystem::create_symlink(target, root / path);
    Scenario s;
    s.link("a/s", c.target);
    auto result = execute(s);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result.has_value()) << chain_text(result.error());
      EXPECT_EQ(std::filesystem::read_symlink(root / "a/s"), c.target);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(chain_text(result.error()).find(c.refusal), std::string::npos) << chain_text(result.error());
      // Looks at the target too, so an older link still standing at the path would not count as
      // the refused one.
      EXPECT_FALSE(std::filesystem::is_symlink(root / "a/s") && std::filesystem::read_symlink(root / "a/s") == c.target);
    }
  }
}

// A link on the way that cannot be read could lead anywhere: the new link
// is refused, not made on a guess.
TEST_F(WritePhaseTest, ExecutorPhasesSymlinkChainWithAnUnreadableLinkOnDiskIsRefused) {
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_symlink(".", root / "a/here");
  // Fails once with EIO. The previous test accepts this same link and target, so the refusal here
  // can only come from the failed read.
  fs.add(platform::Fault::fail(platform::FaultOp::ReadLink, "a/here", EIO, 1));
  Scenario s;
  s.link("a/s", "here/x");
  auto result = execute(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain().front(), "Refusing symbolic link a/s");
  EXPECT_NE(chain_text(result.error()).find("os error 5"), std::string::npos) << chain_text(result.error());
  EXPECT_FALSE(std::filesystem::is_symlink(root / "a/s"));
  // Shows that the check did read the link on disk.
  EXPECT_EQ(fs.fired(), 1U);
}

// The folder in the way is not deleted with its content. The attempt is repeated like other failed
// file operations, three delays in all, and then reported.
TEST_F(WritePhaseTest, ExecutorPhasesSymlinkNonEmptyDirectoryInTheWay) {
  std::filesystem::create_directories(root / "l");
  std::ofstream(root / "l/content") << "c";
  Scenario s;
  s.link("l", "elsewhere");
  auto result = execute(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain().front(), "Error deleting existing file");
  EXPECT_EQ(sleeper.taken().size(), 3U);
  EXPECT_TRUE(std::filesystem::exists(root / "l/content"));
}

TEST_F(WritePhaseTest, ExecutorPhasesBothPhasesTakeAnInstallFromOneVersionToTheNext) {
  // Version 1 on disk and in the database.
  install("old/moved", "moved bytes");
  install("shrinks", "long version one");
  install("grows", "v1");
  install("locked", "was read only", 2);
  // Mode and row agree, as after an earlier run that made the file read-only.
  std::filesystem::permissions(root / "locked", std::filesystem::perms::owner_read);
  // Version 2: old/ goes, its file reappears as new/moved, a link points at it.
  Scenario s;
  s.plan.directories.push_back({"old", -1});
  s.plan.remove_plans.push_back({path_id("old/moved"), 0, 1, path_id("old")});
  s.plan.remove_plans.push_back({0, 0, 0, 0});
  s.file("new/moved", "moved bytes").timestamp = kTime;
  s.file("shrinks", "short");
  s.file("grows", "version two");
  s.file("locked", "still read only").read_only = 1;
  s.link("new/alias", "moved");
  // The phases are called directly here and not through execute(), so the pipeline needs its bytes
  // set by hand.
  slices.targets = s.targets;
  // Both phases share one context, as they would in one patch run, and the removal goes first.
  auto c = context(s.plan, s.manifest);
  auto removed = run(execute_remove_plans(c));
  ASSERT_TRUE(removed.has_value()) << chain_text(removed.error());
  auto written = run(execute_write_plans(c));
  ASSERT_TRUE(written.has_value()) << chain_text(written.error());

  EXPECT_FALSE(std::filesystem::exists(root / "old"));
  EXPECT_FALSE(row_of("old/moved"));
  for (const auto& [path, bytes] : s.targets) {
    // The link's entry is empty, but reading its path would follow it and give the bytes of
    // new/moved. It is checked on its own below.
    if (path == "new/alias") continue;
    EXPECT_EQ(read_file(root / path), std::string(bytes.begin(), bytes.end())) << path;
    auto row = row_of(path);
    ASSERT_TRUE(row) << path;
    EXPECT_EQ(row->size, std::int64_t(bytes.size())) << path;
  }
  EXPECT_EQ(std::filesystem::read_symlink(root / "new/alias"), "moved");
  EXPECT_EQ(row_of("new/alias")->symlink, "moved");
  EXPECT_EQ(mode_of(root / "locked") & 0222, 0U);
  EXPECT_EQ(mtime_of(root / "new/moved"), std::int64_t(kTime));
  // The four files and the link; the removed file does not count.
  EXPECT_EQ(c->completed.size(), 5U);
}

// Execute bits are the read bits shifted right by two: 0640 gives 0110 and so 0750. Read-only then
// takes the write bits away, so 0600 with both flags becomes 0500. Without either flag, execute
// bits go (0755 to 0644) and the owner can write again (0444 to 0644).
TEST(ExecutorPhasesTargetMode, ExecuteBitsFollowReadBits) {
  struct Case {
    std::uint32_t current;
    bool executable, read_only;
    std::uint32_t expected;
  } cases[] = {
      {0644, true, false, 0755}, {0640, true, false, 0750}, {0600, true, true, 0500},
      {0755, false, false, 0644}, {0444, false, false, 0644}, {0644, false, true, 0444},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_mode(c.current, c.executable, c.read_only), c.expected) << std::oct << c.current;
  }
}

}  // namespace
}  // namespace patcher::patch::executor::phases::test
