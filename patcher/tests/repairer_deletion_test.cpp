// Path deletion under the retry policy and the order of directory removal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "patcher/patch/repairer/install_path.hpp"
#include "patcher/patch/repairer/path_deletion.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "runtime/sync/block_on.hpp"

namespace patcher::patch::repairer {
namespace {

namespace fs = std::filesystem;

// Records the waits instead of sleeping; may run an action at a given wait.
class RecordingSleeper final : public RetrySleeper {
 public:
  // Finishes without suspending, so the delays cost no test time. The wait is recorded before the
  // comparison, so act_at counts from 1: with 2 the action runs in the second wait, before the
  // third attempt. With 0 it does not run at all.
  boost::asio::awaitable<void> sleep(RetryDuration delay) override {
    waits.push_back(delay.count());
    if (waits.size() == act_at && action) action();
    co_return;
  }
  std::vector<double> waits;
  std::size_t act_at = 0;
  std::function<void()> action;
};

class RepairerDeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("repairer_deletion_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Removing the tree needs the owner's rights on the root, so they are added back first.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  // Runs the coroutine to its end on behalf of the test. All calls share sleeper_, whose waits add
  // up until a test clears them.
  PatcherResult<void> remove(const fs::path& p, const IoRetryPolicy& policy, runtime::CancellationToken token = {},
                             platform::FileSystem& files = platform::posix_file_system()) {
    return runtime::sync::block_on(delete_path_with_retry(files, policy, p, std::move(token), sleeper_));
  }
  fs::path root_;
  RecordingSleeper sleeper_;
};

TEST_F(RepairerDeletionTest, DeletesWhatIsThereWithoutFollowingLinks) {
  std::ofstream(root_ / "file") << "x";
  fs::create_directory(root_ / "empty");
  std::ofstream(root_ / "target") << "keep";
  fs::create_symlink(root_ / "target", root_ / "link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  const auto policy = IoRetryPolicy::from_settings(3, 1, 2);
  // Deleting a path that does not exist counts as success, as does deleting a link whose target is
  // missing. None of the five may cost a wait.
  for (const char* name : {"file", "empty", "link", "dangling", "never-existed"}) {
    SCOPED_TRACE(name);
    auto result = remove(root_ / name, policy);
    ASSERT_TRUE(result) << result.error().to_string();
    // symlink_status looks at the link itself. A plain exists() follows links and would report the
    // dangling one as gone even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / name)));
  }
  EXPECT_TRUE(fs::exists(root_ / "target"));
  EXPECT_TRUE(sleeper_.waits.empty());
}

TEST_F(RepairerDeletionTest, RetriesWithGrowingDelaysThenFails) {
  fs::create_directories(root_ / "full/inner");
  auto result = remove(root_ / "full", IoRetryPolicy::from_settings(3, 1, 2));
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<PatcherError::Io>(result.error().value()));
  // The deletion does not recurse, so a folder with content fails each time. Three retries make
  // four attempts with three waits between them: the delay starts at 1, doubles to 2, and is then
  // held at the maximum of 2.
  EXPECT_EQ(sleeper_.waits, (std::vector<double>{1, 2, 2}));
  EXPECT_TRUE(fs::exists(root_ / "full"));

  sleeper_.waits.clear();
  // A count of 0 leaves the first attempt and no retry, so there is nothing to wait for.
  result = remove(root_ / "full", IoRetryPolicy::from_settings(0, 1, 2));
  ASSERT_FALSE(result);
  EXPECT_TRUE(sleeper_.waits.empty());
}

TEST_F(RepairerDeletionTest, SucceedsOnceTheObstacleGoesAway) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  fs::create_directory(root_ / "locked");
  std::ofstream(root_ / "locked/file") << "x";
  // Removing a file needs write permission on its folder, not on the file, so taking it from the
  // folder is what blocks the deletion.
  fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Attempts one and two fail, the second wait unlocks the folder and the third attempt succeeds.
  // The third delay is not used, which leaves the waits 1 and 2.
  sleeper_.act_at = 2;
  sleeper_.action = [&] { fs::permissions(root_ / "locked", fs::perms::owner_all); };
  auto result = remove(root_ / "locked/file", IoRetryPolicy::from_settings(3, 1, 2));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(sleeper_.waits, (std::vector<double>{1, 2}));
  EXPECT_FALSE(fs::exists(root_ / "locked/file"));
}

// A deletion the file system refuses is retried under the policy; refused
// every time, the failure is the system's own reason and the file stays.
TEST_F(RepairerDeletionTest, RefusedDeletionsAreRetriedThenReported) {
  using platform::Fault;
  using platform::FaultOp;
  struct Case {
    const char* name;
    int refusals;  // -1: every attempt
    bool deleted;
    std::vector<double> waits;
  };
  const Case cases[] = {
      {"refused twice", 2, true, {1, 2}},
      {"refused every time", -1, false, {1, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files are written again for each case, because the first case deletes one of them.
    std::ofstream(root_ / "held") << "x";
    std::ofstream(root_ / "other") << "y";
    platform::FaultInjectingFileSystem files(platform::posix_file_system());
    // With 2 refusals the third attempt reaches the real file system and deletes the file. With -1
    // all four attempts fail, after waits of 1, 2 and 2.
    files.add(Fault::fail(FaultOp::RemoveFile, "/held", EACCES, c.refusals));
    sleeper_.waits.clear();
    auto result = remove(root_ / "held", IoRetryPolicy::from_settings(3, 1, 2), {}, files);
    EXPECT_EQ(sleeper_.waits, c.waits);
    EXPECT_EQ(fs::exists(root_ / "held"), !c.deleted);
    EXPECT_TRUE(fs::exists(root_ / "other"));
    if (c.deleted) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      const auto* io = result.error().get_if<PatcherError::Io>();
      ASSERT_NE(io, nullptr) << result.error().to_string();
      // The system's error number must survive the retries, so that the caller can see the reason.
      EXPECT_EQ(io->error.raw_os_error, EACCES);
    }
  }
  platform::FaultInjectingFileSystem files(platform::posix_file_system());
  fs::create_directory(root_ / "kept");
  files.add(Fault::fail(FaultOp::RemoveDirectory, "/kept", EIO));
  // This call takes neither a policy nor a sleeper: a refusal is reported at once, as an outcome
  // with a text and not as an error result.
  const auto removal = remove_extra_directory(files, root_ / "kept");
  EXPECT_EQ(removal.outcome, DirectoryRemoval::Failed);
  EXPECT_FALSE(removal.error.empty());
  EXPECT_TRUE(fs::is_directory(root_ / "kept"));
}

TEST_F(RepairerDeletionTest, CancellationIsCheckedBeforeTheFirstAttempt) {
  std::ofstream(root_ / "file") << "x";
  runtime::CancellationToken token;
  token.cancel();
  // The token is cancelled before the call. The file is still there afterwards, which shows that
  // no attempt was made, although it would have succeeded.
  auto result = remove(root_ / "file", IoRetryPolicy::from_settings(3, 1, 2), token);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<PatcherError::Cancelled>(result.error().value()));
  EXPECT_TRUE(fs::exists(root_ / "file"));
}

TEST_F(RepairerDeletionTest, ExtraDirectoryRemovalOutcomes) {
  fs::create_directories(root_ / "empty");
  fs::create_directories(root_ / "full/x");
  fs::create_directory(root_ / "real");
  fs::create_symlink(root_ / "real", root_ / "dirlink");
  EXPECT_EQ(remove_extra_directory(platform::posix_file_system(), root_ / "empty").outcome, DirectoryRemoval::Removed);
  // The same path again: a folder that is already gone has an outcome of its own, apart from
  // failure.
  EXPECT_EQ(remove_extra_directory(platform::posix_file_system(), root_ / "empty").outcome, DirectoryRemoval::Absent);
  EXPECT_EQ(remove_extra_directory(platform::posix_file_system(), root_ / "full").outcome, DirectoryRemoval::NotEmpty);
  // A link to a folder is not a folder, so it is refused, and the folder behind it stays.
  EXPECT_EQ(remove_extra_directory(platform::posix_file_system(), root_ / "dirlink").outcome, DirectoryRemoval::Failed);
  EXPECT_TRUE(fs::exists(root_ / "real"));
}

TEST(RepairerDeletionOrder, DepthThenGreaterTextFirst) {
  struct Case {
    std::string path;
    std::size_t depth;
  };
  // Depth counts the non-empty parts between slashes or backslashes, so doubled, leading and
  // trailing separators add nothing: a//b/ has depth 2.
  for (const auto& c : std::vector<Case>{{"a/b/c", 3}, {"a\\b", 2}, {"a//b/", 2}, {"/a", 1}, {"", 0}}) {
    EXPECT_EQ(path_depth(c.path), c.depth) << c.path;
  }
  struct Order {
    std::vector<std::string> in, out;
  };
  // Deeper paths come first, so that a folder is emptied of its subfolders before its own turn. At
  // equal depth the greater text wins: a backslash sorts after a slash, so x\y precedes x/z, and
  // ab precedes a. Depth is compared before text, so a/b precedes ab.
  const std::vector<Order> orders = {
      {{"a", "a/b", "a/c", "b", "a/b/c", ""}, {"a/b/c", "a/c", "a/b", "b", "a", ""}},
      {{"x/z", "x\\y"}, {"x\\y", "x/z"}},
      {{"ab", "a/b"}, {"a/b", "ab"}},
      {{"a", "ab"}, {"ab", "a"}},
  };
  for (auto o : orders) {
    sort_paths_for_deletion(o.in);
    EXPECT_EQ(o.in, o.out);
  }
}

TEST(RepairerInstallPath, RefusesTheRootAndWhatLeavesIt) {
  struct Case {
    std::string relative;
    bool ok;
  };
  // The path is judged by where it leads: a/.. ends at the root itself and a/../../x above it, so
  // both are refused, while a/./b stays inside. An absolute path is refused too.
  for (const auto& c : std::vector<Case>{{"a/b.txt", true}, {"a/./b", true}, {"", false}, {".", false},
                                         {"a/..", false}, {"../x", false}, {"a/../../x", false}, {"/etc/x", false}}) {
    auto p = install_path("/install", c.relative);
    EXPECT_EQ(p.has_value(), c.ok) << c.relative;
    if (p) EXPECT_EQ(p->string().rfind("/install/", 0), 0u);
  }
  // With an empty root the result stays relative.
  EXPECT_EQ(*install_path("", "a/b"), fs::path("a/b"));
}

TEST(RepairerRetryPolicy, DelaySequences) {
  struct Case {
    std::int32_t count;
    double min, max;
    std::vector<double> delays;
  };
  // Delays start at the minimum, double, and stop growing at the maximum: 1, 2, then 3 instead of
  // 4. A count of zero or below gives no delays.
  for (const auto& c : std::vector<Case>{{3, 1, 3, {1, 2, 3}}, {0, 1, 3, {}}, {-2, 1, 3, {}}, {4, 1, 10, {1, 2, 4, 8}},
                                         {3, 1, 2, {1, 2, 2}}}) {
    RetryDelays delays(IoRetryPolicy::from_settings(c.count, c.min, c.max));
    std::vector<double> got;
    while (auto d = delays.next()) got.push_back(d->count());
    EXPECT_EQ(got, c.delays) << c.count;
  }
  // A first argument other than 0 is used as it is. With 0 the larger of the other two is
  // expected, as in 16 and 8, and a third argument of 0 gives 4 here.
  EXPECT_EQ(rechunk_concurrency(6, 2, 16), 6u);
  EXPECT_EQ(rechunk_concurrency(0, 2, 16), 16u);
  EXPECT_EQ(rechunk_concurrency(0, 2, 0), 4u);
  EXPECT_EQ(rechunk_concurrency(0, 8, 4), 8u);
}

}  // namespace
}  // namespace patcher::patch::repairer
