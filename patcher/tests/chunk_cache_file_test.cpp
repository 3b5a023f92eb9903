/*
 * Tests the file behind the chunk cache on the real file system: how it is named, that creation
 * doesn't take over an existing file, and when it is deleted. The first tests use CacheFile
 * directly with chosen random numbers; the fixture then drives PatchChunkCache through creation,
 * writes, cancellation and destruction. The last test checks which leftovers the sweep removes.
 * Some tests change process-wide state, the working directory or TMPDIR, and put it back, so they
 * can't share a process with tests running in parallel.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <regex>

#include "patcher/patch/chunk_cache/cache.hpp"
#include "patcher/patch/chunk_cache/cache_file.hpp"
#include "patcher/tests/chunk_cache_test_support.hpp"
#include "platform/environment.hpp"
#include "runtime/blocking_pool.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher::patch::chunk_cache {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Used with regex_match, which must match the whole name, so a longer or shorter suffix fails.
const std::regex kCacheName("patcher-chunk-cache[A-Za-z0-9]{6}");

// A missing folder counts as empty, so callers needn't tell "no file" from "no folder". The order
// of the names is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// This process's descriptor open on `path`, or -1.
int descriptor_of(const fs::path& path) {
  // Linux only: each entry here is a link from a descriptor number to the path it is open on. The
  // links are absolute, so `path` must be too.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can close between listing and reading its link; the error code keeps that from
    // throwing, and the empty path returned then matches nothing.
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// A fixed sequence of random numbers, then a repeat of its last one.
NameRandom sequence(std::vector<std::uint32_t> values) {
  // The index stops at the last value: {0, 1} gives 0, 1, 1, 1 and so on. `values` must not be
  // empty, or size() - 1 wraps around.
  return [values, i = std::size_t{0}]() mutable { return values[std::min(i++, values.size() - 1)]; };
}

TEST(ChunkCacheFile, NamesArePrefixAndSixLettersOrDigits) {
  // The numbers are the edges of the three ranges: 0 to 25 give A to Z, 26 to 51 a to z, and 52 to
  // 61 the digits.
  EXPECT_EQ(random_cache_file_name(sequence({0, 25, 26, 51, 52, 61})), "patcher-chunk-cacheAZaz09");
  // 63 lies past the 62 characters and wraps to 1, "B"; the sequence repeats it for all six
  // places.
  EXPECT_EQ(random_cache_file_name(sequence({62 + 1})), "patcher-chunk-cacheBBBBBB");
  std::mt19937 engine(1);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(std::regex_match(random_cache_file_name([&] { return engine(); }), kCacheName));
  }
}

TEST(ChunkCacheFile, IsCreatedExclusivelyAndDeletedWithItsLastHolder) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "patcher-chunk-cacheAAAAAA", "not ours");
  // The first six zeros spell AAAAAA, which is taken, so creation must draw again; the next six
  // numbers, 0 0 0 0 0 1, spell AAAAAB.
  auto created = CacheFile::create_in(platform::posix_file_system(), dir.path(), sequence({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  ASSERT_TRUE(created.has_value());
  auto file = *created;
  EXPECT_EQ(file->path(), dir / "patcher-chunk-cacheAAAAAB");
  EXPECT_EQ(testing_support::read_file(dir / "patcher-chunk-cacheAAAAAA"), "not ours");
  auto status = file->file().status();
  ASSERT_TRUE(status.has_value());
  // The mask drops the file type bits; only the owner may read and write.
  EXPECT_EQ(status->mode & 0777, 0600u);
  const int fd = descriptor_of(file->path());
  ASSERT_GE(fd, 0);
  // With this flag a program started by this process doesn't inherit the descriptor.
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // Three handles now share the file: `file`, `created` and `second_holder`. Dropping the first
  // two must leave it on disk.
  auto second_holder = file;
  file.reset();
  created = {};
  EXPECT_TRUE(fs::exists(dir / "patcher-chunk-cacheAAAAAB"));
  second_holder.reset();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"patcher-chunk-cacheAAAAAA"});
}

TEST(ChunkCacheFile, ARelativeDirectoryIsFixedAtCreation) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  const auto previous = fs::current_path();
  fs::current_path(dir / "a");
  auto created = CacheFile::create_in(platform::posix_file_system(), ".");
  ASSERT_TRUE(created.has_value());
  auto name = (*created)->path().filename();
  // A file of the same name in the other folder: if "." were resolved again at deletion, this one
  // would be removed and the one in `a` left.
  testing_support::write_file(dir / "b" / name.string(), "other");
  fs::current_path(dir / "b");
  created->reset();
  // Go back before `dir` is destroyed, since the working directory lies inside it.
  fs::current_path(previous);
  EXPECT_TRUE(names_in(dir / "a").empty());
  EXPECT_EQ(testing_support::read_file(dir / "b" / name.string()), "other");
}

// The fixture keeps the token it passes to create, so a test can cancel before creation or while
// the cache is in use.
class ChunkCacheCreateTest : public ::testing::Test {
 protected:
  using Created = PatcherResult<std::shared_ptr<PatchChunkCache>>;
  Created create(std::optional<fs::path> directory) {
    return run_on(io, PatchChunkCache::create(pool, platform::posix_file_system(), std::move(directory), token));
  }

  testing_support::TempDir dir;
  runtime::BlockingPool pool{4};
  runtime::CancellationToken token;
  asio::io_context io;
};

TEST_F(ChunkCacheCreateTest, TheFileLivesExactlyAsLongAsTheCache) {
  // Neither level exists yet; creation has to make both.
  const auto where = dir / "nested" / "cache";
  auto created = create(where);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto cache = std::move(*created);
  EXPECT_EQ(cache->directory(), where);
  auto names = names_in(where);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], kCacheName)) << names[0];

  auto chunk = bytes_of("chunk bytes");
  ASSERT_TRUE(run_on(io, cache->write_chunk(11, chunk, 11)).has_value());
  ASSERT_TRUE(run_on(io, cache->write_chunk_from_slice(12, *chunk, 11)).has_value());
  std::vector<std::uint8_t> dest(11);
  auto into = run_on(io, cache->read_chunk_into(12, dest, 11));
  ASSERT_TRUE(into.has_value() && *into);
  EXPECT_EQ(text_of(dest), "chunk bytes");
  EXPECT_TRUE(run_on(io, cache->flush()).has_value());
  // The chunks lie back to back in writing order: 11 bytes for id 11, then 11 for id 12.
  EXPECT_EQ(testing_support::read_file(where / names[0]), "chunk byteschunk bytes");

  cache.reset();
  EXPECT_TRUE(names_in(where).empty());
}

TEST_F(ChunkCacheCreateTest, TheFileIsGoneAlsoAfterAFailedOperation) {
  auto created = create(dir.path());
  ASSERT_TRUE(created.has_value());
  auto cache = std::move(*created);
  ASSERT_EQ(names_in(dir.path()).size(), 1u);
  // Cancelled only after creation, so the write is the first operation to meet it.
  token.cancel();
  auto failed = run_on(io, cache->write_chunk(1, bytes_of("abc"), 3));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Chunk cache task cancelled while writing chunk cache");
  EXPECT_FALSE(cache->contains(1));
  // The three bytes set aside for the chunk return to the free list, so the failed write doesn't
  // leave a hole.
  EXPECT_EQ(cache->index_snapshot().free_ranges(), (std::vector<FreeRange>{{0, 3}}));
  cache.reset();
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(ChunkCacheCreateTest, FailuresLeaveNothingBehind) {
  testing_support::write_file(dir / "plain", "x");
  struct Case {
    const char* name;
    fs::path directory;
    bool cancelled;
    std::string text;
  };
  // The cancelled case must stay last: the token is shared by the cases and stays cancelled.
  const std::vector<Case> cases = {
      {"directory below a file", dir / "plain" / "sub", false,
       "Failed to create cache directory " + (dir / "plain" / "sub").string() + ": " +
           runtime::IoError::from_errno(ENOTDIR).to_string()},
      {"directory that takes no files", "/proc/self", false,
       "Failed to create cache file in /proc/self: " + runtime::IoError::from_errno(ENOENT).to_string()},
      {"cancelled", dir / "never", true, "Chunk cache task cancelled while creating chunk cache"},
  };
  for (const auto& c : cases) {
    if (c.cancelled) token.cancel();
    auto r = create(c.directory);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is<PatcherError::ChunkCache>()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  // Only the file made by the test is left; the cancelled case didn't even create its folder.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain"});
}

TEST_F(ChunkCacheCreateTest, TheDefaultDirectoryIsTheSystemTemporaryOne) {
  const std::optional<std::string> previous = platform::process_environment()("TMPDIR");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto created = create(std::nullopt);
  // TMPDIR is restored before the first assertion, because a failing ASSERT returns at once and
  // would leave it pointing at a deleted folder.
  if (previous) {
    ::setenv("TMPDIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], kCacheName));
  created->reset();
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace patcher::patch::chunk_cache

namespace patcher::patch::chunk_cache {
namespace {

namespace fs = std::filesystem;

// Only files provably left by a killed run go: our name, a regular file of
// ours with the cache's mode, and no live cache holding its lock.
TEST(ChunkCacheFile, StaleFilesOfKilledRunsAreRemovedAndNothingElse) {
  testing_support::TempDir dir;
  auto live = CacheFile::create_in(platform::posix_file_system(), dir.path());
  ASSERT_TRUE(live.has_value());
  const std::string live_name = (*live)->path().filename().string();
  struct Entry {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  // The mode is set after writing because the mode a new file gets depends on the umask.
  auto file = [](mode_t mode) {
    return [mode](const fs::path& p) {
      testing_support::write_file(p, "chunks");
      ::chmod(p.c_str(), mode);
    };
  };
  // Each entry that stays breaks one condition: OTHER1 has the wrong mode, SHORT has five
  // characters and LONGER1 seven, "-dash-" has six but with hyphens, one has another prefix, and
  // the last two are a link and a folder under valid names.
  const std::vector<Entry> entries = {
      {"patcher-chunk-cacheSTALE1", file(0600), true},
      {"patcher-chunk-cacheStAl32", file(0600), true},
      {"patcher-chunk-cacheOTHER1", file(0644), false},
      {"patcher-chunk-cacheSHORT", file(0600), false},
      {"patcher-chunk-cacheLONGER1", file(0600), false},
      {"patcher-chunk-cache-dash-", file(0600), false},
      {"other-chunk-cacheSTALE9", file(0600), false},
      {"patcher-chunk-cacheLINK01", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); }, false},
      {"patcher-chunk-cacheDIR001", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  // The link's target is itself a regular 0600 file, so a sweep that followed the link would take
  // it for a stale file.
  file(0600)(dir / "target");
  for (const auto& e : entries) e.make(dir / e.name);

  auto removed = remove_stale_cache_files(platform::posix_file_system(), dir.path());
  // Removal follows the unspecified directory order, so sort before comparing; "STALE1" comes
  // first because capitals sort before small letters.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"patcher-chunk-cacheSTALE1", "patcher-chunk-cacheStAl32"}));
  // symlink_status looks at the link itself, where a plain exists would follow it to the target.
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), !e.removed) << e.name;
  EXPECT_TRUE(fs::exists(dir / live_name)) << "the live cache's file went";
  EXPECT_EQ(testing_support::read_file(dir / "target"), "chunks");

  // Having survived the sweep, the live file must still go with its last holder.
  live->reset();
  EXPECT_FALSE(fs::exists(dir / live_name));
}

}  // namespace
}  // namespace patcher::patch::chunk_cache
