// The chunk cache over a file system that fails: each injected failure
// comes back as the cache's own error chain, and the chunks stored before
// it stay readable.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "patcher/patch/chunk_cache/cache.hpp"
#include "patcher/tests/chunk_cache_test_support.hpp"
#include "platform/file_system/fault_injecting_file_system.hpp"
#include "runtime/blocking_pool.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher::patch::chunk_cache {
namespace {

using namespace test;
using platform::Fault;
using platform::FaultOp;
namespace fs = std::filesystem;

// Expected texts are built with the same errno conversion the errors use, so the tests don't
// depend on the system's wording.
std::string os_error_text(int err) { return runtime::IoError::from_errno(err).to_string(); }

// The order of directory entries is unspecified, so callers compare only the count or look at a
// sole entry. The iterator throws when the folder is missing.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Each test gets its own folder, pool and fault list. The cache is created over `files`, and the
// tests rely on faults added or cleared later reaching a cache that already exists.
class ChunkCacheFaultsTest : public ::testing::Test {
 protected:
  PatcherResult<std::shared_ptr<PatchChunkCache>> create() {
    return run_on(io, PatchChunkCache::create(pool, files, dir / "cache", {}));
  }

  asio::io_context io;
  runtime::BlockingPool pool{2};
  testing_support::TempDir dir;
  platform::FaultInjectingFileSystem files{platform::posix_file_system()};
};

// Each case makes a new cache, stores chunk 1 without faults, runs one step under its fault, then
// clears the fault and checks what is left.
TEST_F(ChunkCacheFaultsTest, AFailedTransferIsTheCachesErrorAndLosesNoStoredChunk) {
  using Step = std::function<std::vector<std::string>(PatchChunkCache&)>;
  // An empty chain stands for success, so a case expecting {} demands that its step succeeds.
  auto chain_of = [](const auto& r) { return r ? std::vector<std::string>{} : r.error().chain(); };
  struct Case {
    const char* name;
    Fault fault;
    Step step;
    std::vector<std::string> chain;
  };
  // The offsets follow from the setup in the loop: chunk 1 ("stored", 6 bytes) sits at offset 0,
  // so chunk 2 ("fresh", 5 bytes) is written at offset 6. A failed step gives two chain entries:
  // the cache's message ending in the system's text, then that text alone.
  const std::vector<Case> cases = {
      {"disk full while writing", Fault::fail(FaultOp::Write, "patcher-chunk-cache", ENOSPC),
       [&](PatchChunkCache& c) { return chain_of(run_on(io, c.write_chunk(2, bytes_of("fresh"), 5))); },
       {"Chunk cache write failed at offset 6 (len 5): " + os_error_text(ENOSPC), os_error_text(ENOSPC)}},
      {"I/O error while reading", Fault::fail(FaultOp::Read, "patcher-chunk-cache", EIO),
       [&](PatchChunkCache& c) { return chain_of(run_on(io, c.read_chunk(1))); },
       {"Chunk cache read failed at offset 0 (len 6): " + os_error_text(EIO), os_error_text(EIO)}},
      {"I/O error while reading into a buffer", Fault::fail(FaultOp::Read, "patcher-chunk-cache", EIO),
       [&](PatchChunkCache& c) {
         // The buffer is exactly as long as chunk 1, so the injected fault is the only thing that
         // can fail the read.
         std::vector<std::uint8_t> dest(6);
         return chain_of(run_on(io, c.read_chunk_into(1, dest, 6)));
       },
       {"Chunk cache read failed at offset 0 (len 6): " + os_error_text(EIO), os_error_text(EIO)}},
      {"I/O error while flushing", Fault::fail(FaultOp::Sync, "patcher-chunk-cache", EIO),
       [&](PatchChunkCache& c) { return chain_of(run_on(io, c.flush())); },
       {"Chunk cache flush failed: " + os_error_text(EIO), os_error_text(EIO)}},
      // Setting blocks aside is a hint; the write that follows decides.
      {"no room to set blocks aside", Fault::fail(FaultOp::Reserve, "patcher-chunk-cache", ENOSPC),
       [&](PatchChunkCache& c) { return chain_of(run_on(io, c.write_chunk(2, bytes_of("fresh"), 5))); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files.clear();
    auto created = create();
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    auto cache = std::move(*created);
    ASSERT_TRUE(run_on(io, cache->write_chunk(1, bytes_of("stored"), 6)).has_value());

    // The fault is added only now because the write and reserve faults would otherwise already
    // meet the setup write of chunk 1.
    files.add(c.fault);
    EXPECT_EQ(c.step(*cache), c.chain);
    files.clear();

    auto kept = run_on(io, cache->read_chunk(1));
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    // Three dereferences: the result, the optional that is empty for an absent chunk, and the
    // handle to the bytes.
    EXPECT_EQ(text_of(***kept), "stored");
    // Chunk 2 is present only where the step wrote it successfully, which is the reserve case.
    // There the write below stores the same id a second time and must succeed as well.
    EXPECT_EQ(cache->contains(2), c.chain.empty());
    // A failed write leaves the chunk absent, so it can be stored again.
    ASSERT_TRUE(run_on(io, cache->write_chunk(2, bytes_of("fresh"), 5)).has_value());
    auto fresh = run_on(io, cache->read_chunk(2));
    ASSERT_TRUE(fresh.has_value() && fresh->has_value());
    EXPECT_EQ(text_of(***fresh), "fresh");
  }
}

// The two faults hit successive steps of creation: making the folder, then opening the file in it.
// Both messages name the folder, since the file's random name would be of no use to the expected
// text.
TEST_F(ChunkCacheFaultsTest, CreationFailuresNameTheFolderOrTheFile) {
  struct Case {
    const char* name;
    Fault fault;
    std::string first;
    int err;
  };
  const std::vector<Case> cases = {
      {"folder refused", Fault::fail(FaultOp::CreateDirectory, "cache", EACCES),
       "Failed to create cache directory " + (dir / "cache").string() + ": " + os_error_text(EACCES), EACCES},
      {"disk full for the file", Fault::fail(FaultOp::Open, "patcher-chunk-cache", ENOSPC),
       "Failed to create cache file in " + (dir / "cache").string() + ": " + os_error_text(ENOSPC), ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files.clear();
    files.add(c.fault);
    auto created = create();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().chain(), (std::vector<std::string>{c.first, os_error_text(c.err)}));
  }
}

// A stale file whose deletion is refused stays, and the cache is made all
// the same; the next run's sweep takes it.
TEST_F(ChunkCacheFaultsTest, ARefusedDeletionOfAStaleFileKeepsItAndTheCacheIsMade) {
  // The folder has to exist before the cache does, so that the stale file is there when creation
  // sweeps it.
  fs::create_directories(dir / "cache");
  testing_support::write_file(dir / "cache" / "patcher-chunk-cacheSTALE1", "left by a killed run");
  // The sweep takes only files with the cache's own mode, 0600. With another mode the file would
  // stay even without the fault, and the second creation below would not remove it.
  fs::permissions(dir / "cache" / "patcher-chunk-cacheSTALE1", fs::perms::owner_read | fs::perms::owner_write);
  // The fault matches only the stale file's name, so the new cache can still delete its own file
  // when the block ends.
  files.add(Fault::fail(FaultOp::RemoveFile, "STALE1", EACCES));
  {
    auto created = create();
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    // Two entries: the stale file and the file of the cache that is still open.
    EXPECT_EQ(folder_names(dir / "cache").size(), 2u);
    EXPECT_EQ(testing_support::read_file(dir / "cache" / "patcher-chunk-cacheSTALE1"), "left by a killed run");
  }
  files.clear();
  auto created = create();
  ASSERT_TRUE(created.has_value());
  const auto names = folder_names(dir / "cache");
  // `created` is still alive here, so the one remaining entry is its file and the stale one is
  // gone.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0], "patcher-chunk-cacheSTALE1");
}

// The cache's own file whose deletion is refused at the end stays behind
// unlocked, for the next run's sweep.
TEST_F(ChunkCacheFaultsTest, ACacheFileWhoseDeletionIsRefusedGoesWithTheNextRunsSweep) {
  // The last argument limits the fault to one deletion. The first cache uses it up at the end of
  // the block, so the next creation can sweep without a files.clear().
  files.add(Fault::fail(FaultOp::RemoveFile, "patcher-chunk-cache", EACCES, 1));
  {
    auto created = create();
    ASSERT_TRUE(created.has_value());
  }
  const auto left = folder_names(dir / "cache");
  ASSERT_EQ(left.size(), 1u);
  auto created = create();
  ASSERT_TRUE(created.has_value());
  const auto names = folder_names(dir / "cache");
  ASSERT_EQ(names.size(), 1u);
  // The name ends in six random characters, so a different name shows that the old file went and a
  // new one was made.
  EXPECT_NE(names[0], left[0]);
}

}  // namespace
}  // namespace patcher::patch::chunk_cache
