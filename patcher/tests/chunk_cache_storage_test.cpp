/*
 * Runs FileStorage against a real temporary file. Its operations are coroutines on an asio loop
 * that hand blocking file calls to a thread pool, and a fault layer in between can shorten,
 * interrupt, fail or hold those calls and count them. The tests use this to check partial
 * transfers, error texts, cancellation before and during a job, and how long the file lives. Where
 * a test holds a call, a second thread runs the loop so that the test thread can watch the
 * counters and then let the call go.
 */
#include "patcher/patch/chunk_cache/storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "patcher/tests/chunk_cache_test_support.hpp"
#include "runtime/blocking_pool.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher::patch::chunk_cache {
namespace {

using namespace test;
using runtime::IoErrorKind;

// The temporary directory is declared first and so destroyed last, after the storage and the file
// that lives in it.
class ChunkCacheStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = CacheFile::create_in(platform::posix_file_system(), dir.path());
    ASSERT_TRUE(created.has_value());
    file = *created;
    storage = std::make_shared<FileStorage>(file, pool, token, fault);
    ASSERT_TRUE(run_on(io, storage->write_at(0, bytes_of("0123456789"))).has_value());
    // The write that fills the file went through the fault layer too. Zeroing the counters lets
    // each test count only its own calls.
    fault->calls = 0;
    fault->entered = 0;
    fault->returned = 0;
  }

  // Reads by path, past the storage and the fault layer, so the check does not depend on the code
  // under test.
  std::string on_disk() const { return testing_support::read_file(file->path()); }

  testing_support::TempDir dir;
  runtime::BlockingPool pool{4};
  runtime::CancellationToken token;
  asio::io_context io;
  std::shared_ptr<FaultIo> fault = std::make_shared<FaultIo>();
  std::shared_ptr<CacheFile> file;
  std::shared_ptr<FileStorage> storage;
};

// Gives null both for a successful read and for an error of another kind. The pointer leads into
// the result, which must outlive it.
const cache_error::StorageRead* read_error(const StorageResult<SharedBytes>& r) {
  return r ? nullptr : std::get_if<cache_error::StorageRead>(&r.error().value);
}

TEST_F(ChunkCacheStorageTest, ReadsTable) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t len;
    std::size_t max_transfer;
    int eintr_first;
    std::optional<int> fail_errno;
    std::optional<std::string> bytes;  // else the read fails
    std::string source;
  };
  // Seven bytes with at most 3 per transfer take 3 + 3 + 1. Past the end, offset 5 has only 5 of
  // the 10 bytes wanted, and the read fails instead of returning a short result.
  const std::vector<Case> cases = {
      {"whole file", 0, 10, SIZE_MAX, 0, {}, "0123456789", ""},
      {"short transfers are continued", 2, 7, 3, 0, {}, "2345678", ""},
      {"interrupted calls are repeated", 0, 4, SIZE_MAX, 2, {}, "0123", ""},
      {"empty beyond the end", 1000, 0, SIZE_MAX, 0, {}, "", ""},
      {"past the end", 5, 10, SIZE_MAX, 0, {}, {}, "unexpected EOF while reading chunk cache"},
      {"system error", 0, 4, SIZE_MAX, 0, EIO, {}, runtime::IoError::from_errno(EIO).to_string()},
  };
  // Each case goes through both the owning and the borrowing read, which must agree on the bytes
  // and on the error text.
  for (const auto& c : cases) {
    fault->max_transfer = c.max_transfer;
    fault->eintr_first = c.eintr_first;
    fault->fail_errno = c.fail_errno;
    auto owned = run_on(io, storage->read_at(c.offset, c.len));
    std::vector<std::uint8_t> dest(c.len, '.');
    auto into = run_on(io, storage->read_into(c.offset, dest));
    if (c.bytes) {
      ASSERT_TRUE(owned.has_value()) << c.name;
      EXPECT_EQ(text_of(**owned), *c.bytes) << c.name;
      ASSERT_TRUE(into.has_value()) << c.name;
      EXPECT_EQ(text_of(dest), *c.bytes) << c.name;
      continue;
    }
    const auto* e = read_error(owned);
    ASSERT_NE(e, nullptr) << c.name;
    // The error names the range the caller asked for, not the position reached: offset 5 and
    // length 10, although five bytes were there to read.
    EXPECT_EQ(e->offset, c.offset) << c.name;
    EXPECT_EQ(e->len, c.len) << c.name;
    EXPECT_EQ(e->source.to_string(), c.source) << c.name;
    ASSERT_FALSE(into.has_value()) << c.name;
    EXPECT_EQ(into.error().to_string(), owned.error().to_string()) << c.name;
  }
  fault->fail_errno.reset();
  EXPECT_EQ(on_disk(), "0123456789");
}

TEST_F(ChunkCacheStorageTest, ReadsIntoLentMemoryTakeWhatIsInMemoryWithoutThePool) {
  struct Case {
    const char* name;
    std::optional<std::size_t> in_memory;
    bool cancelled;
    std::string result;  // the bytes, or the error
    int pool_reads;
  };
  const std::vector<Case> cases = {
      {"all in memory", SIZE_MAX, false, "2345678", 0},
      {"partly in memory: the rest on the pool", 3, false, "2345678", 1},
      {"nothing in memory", 0, false, "2345678", 1},
      {"the system cannot tell", {}, false, "2345678", 1},
      {"cancelled: nothing is read", SIZE_MAX, true, "Chunk cache task cancelled while reading chunk cache", 0},
      {"partly in memory, then the end: the error names the whole range", 3, false,
       "Chunk cache read failed at offset 2 (len 9): unexpected EOF while reading chunk cache", 2},
  };
  for (const auto& c : cases) {
    // A token for each case keeps the cancelled one from affecting the cases after it or the
    // fixture's own storage.
    runtime::CancellationToken case_token;
    if (c.cancelled) case_token.cancel();
    FileStorage reader(file, pool, case_token, fault);
    fault->in_memory = c.in_memory;
    fault->calls = 0;
    const bool fails = c.cancelled || c.result.starts_with("Chunk cache");
    // From offset 2 in a ten-byte file, 7 bytes end at 9 and fit, while 9 bytes would end at 11.
    std::vector<std::uint8_t> dest(fails && !c.cancelled ? 9 : 7, '.');  // 9 reach past the end
    auto r = run_on(io, reader.read_into(2, dest));
    if (fails) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.result) << c.name;
      // The token is checked even when all the bytes are in memory, so the destination keeps its
      // filler.
      if (c.cancelled) EXPECT_EQ(text_of(dest), ".......") << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(text_of(dest), c.result) << c.name;
    }
    // Reads served from memory are not counted. With 3 of 9 bytes in memory, one pool read fetches
    // the 5 left in the file and a second one finds the end, which makes two.
    EXPECT_EQ(fault->calls, c.pool_reads) << c.name;
  }
}

TEST(ChunkCacheSystemIo, InMemoryReadsReturnOnlyTheFilesBytes) {
  testing_support::TempDir dir;
  auto created = CacheFile::create_in(platform::posix_file_system(), dir.path());
  ASSERT_TRUE(created.has_value());
  auto io = system_file_io();
  const auto data = bytes_of("0123456789");
  ASSERT_EQ(io->write_at((*created)->file(), *data, 0).value(), 10u);
  // Just written, so in the page cache where the system can tell at all.
  std::vector<std::uint8_t> dest(16, '.');
  const auto n = io->read_in_memory_at((*created)->file(), dest, 4);
  // Six bytes follow offset 4. Zero is also a valid answer, as the system may be unable to tell
  // what is in memory, so the checks below hold for any count from 0 to 6.
  ASSERT_LE(n, 6u);
  EXPECT_EQ(text_of(dest).substr(0, n), std::string("456789").substr(0, n));
  // Memory past the returned count must stay untouched, since a caller fills it by other means.
  EXPECT_EQ(text_of(dest).substr(n), std::string(16 - n, '.'));
}

TEST_F(ChunkCacheStorageTest, AnEarlyEndIsAnUnexpectedEofError) {
  // Only bytes 8 and 9 exist, so the read gets two of its four bytes before the end.
  auto r = run_on(io, storage->read_at(8, 4));
  ASSERT_NE(read_error(r), nullptr);
  EXPECT_EQ(read_error(r)->source.kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().to_string(),
            "Chunk cache read failed at offset 8 (len 4): unexpected EOF while reading chunk cache");
}

TEST_F(ChunkCacheStorageTest, WritesTable) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::string data;
    bool borrowed;
    std::size_t max_transfer;
    bool write_zero;
    std::string after;  // the file afterwards
    std::optional<std::string> error;
  };
  // The cases share one file and run in order: each expected content builds on the case before, so
  // moving or removing one changes those after it.
  const std::vector<Case> cases = {
      {"overwrite in place", 2, "ab", false, SIZE_MAX, false, "01ab456789", {}},
      {"short transfers are continued", 0, "wxyz", true, 1, false, "wxyz456789", {}},
      {"at the end extends the file", 10, "EF", false, SIZE_MAX, false, "wxyz456789EF", {}},
      {"a zero write fails", 3, "zz", true, SIZE_MAX, true, "wxyz456789EF",
       "Chunk cache write failed at offset 3 (len 2): failed to write chunk cache"},
      {"empty owned data", 50, "", false, SIZE_MAX, true, "wxyz456789EF", {}},
      {"empty borrowed data", 50, "", true, SIZE_MAX, true, "wxyz456789EF", {}},
  };
  // A call that writes zero bytes while data is left must end in an error, or the loop that
  // continues short writes would never finish. With empty data nothing is left, so those cases
  // succeed under the same setting and do not extend the file to offset 50.
  for (const auto& c : cases) {
    fault->max_transfer = c.max_transfer;
    fault->write_zero = c.write_zero;
    auto data = bytes_of(c.data);
    // The slice variant only borrows the bytes. They stay valid because data lives until run_on
    // has returned.
    auto r = c.borrowed ? run_on(io, storage->write_from_slice(c.offset, *data))
                        : run_on(io, storage->write_at(c.offset, data));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), *c.error) << c.name;
      const auto* e = std::get_if<cache_error::StorageWrite>(&r.error().value);
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->source.kind, IoErrorKind::WriteZero) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
    EXPECT_EQ(on_disk(), c.after) << c.name;
  }
}

TEST_F(ChunkCacheStorageTest, EmptyReadsAndBorrowedWritesNeverReachThePool) {
  runtime::BlockingPool unused(1);
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  // With a cancelled token anything sent to the pool would fail.
  FileStorage quiet(file, unused, cancelled, fault);
  std::vector<std::uint8_t> none;
  EXPECT_TRUE(run_on(io, quiet.read_at(99, 0)).has_value());
  EXPECT_TRUE(run_on(io, quiet.read_into(99, none)).has_value());
  EXPECT_TRUE(run_on(io, quiet.write_from_slice(99, none)).has_value());
  // Unlike the three calls above, an empty owned write does not return early: it meets the
  // cancelled token and fails. Even so, no thread is started and no file call is made.
  EXPECT_FALSE(run_on(io, quiet.write_at(99, bytes_of(""))).has_value());
  EXPECT_EQ(unused.thread_count(), 0u);
  EXPECT_EQ(fault->calls, 0);
}

TEST_F(ChunkCacheStorageTest, TwoWritesInFlightAtOnceBothLand) {
  // A pool without idle threads starts one thread per job here.
  runtime::BlockingPool fresh(4);
  FileStorage parallel(file, fresh, token, fault);
  // Holds each file call inside the fault layer until the flag is cleared.
  fault->paused = true;
  // The second write borrows these bytes, so they must live until both futures are done.
  auto a = bytes_of("AAAA");
  auto first = asio::co_spawn(io, parallel.write_at(20, a), asio::use_future);
  auto second = asio::co_spawn(io, parallel.write_from_slice(30, *a), asio::use_future);
  // Seeing two entered calls proves that the writes overlap. If the storage ran them one after the
  // other, the wait below would never end.
  std::thread runner([&] { io.run(); });
  while (fault->entered < 2) std::this_thread::sleep_for(1ms);
  fault->paused = false;
  runner.join();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // The loop ran out of work and stopped. It has to be restarted before it can run anything again.
  io.restart();
  auto back = run_on(io, storage->read_at(20, 14));
  ASSERT_TRUE(back.has_value());
  // The writes cover 20 to 24 and 30 to 34. The six bytes between them were never written and read
  // back as zeros.
  EXPECT_EQ(text_of(**back), std::string("AAAA") + std::string(6, '\0') + "AAAA");
  EXPECT_EQ(std::filesystem::file_size(file->path()), 34u);
}

TEST_F(ChunkCacheStorageTest, FlushKeepsTheDataAndReportsFailures) {
  ASSERT_TRUE(run_on(io, storage->flush()).has_value());
  EXPECT_EQ(on_disk(), "0123456789");
  // The failure is set after the first flush, so the same storage is seen to succeed and then to
  // report the system's error.
  fault->fail_errno = EIO;
  auto r = run_on(io, storage->flush());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Chunk cache flush failed: " + runtime::IoError::from_errno(EIO).to_string());
}

// The destination lent to read_into is used only while the operation is
// pending: a cancelled read still waits for its running job before it
// reports TaskCancelled.
TEST_F(ChunkCacheStorageTest, CancellationWaitsForTheRunningJobBeforeTaskCancelled) {
  // The read must already be inside its file call when the token is cancelled. Cancelling earlier
  // would test the case of a job that has not started.
  fault->paused = true;
  std::vector<std::uint8_t> dest(4, '.');
  auto pending = asio::co_spawn(io, storage->read_into(0, dest), asio::use_future);
  std::thread runner([&] { io.run(); });
  while (fault->entered < 1) std::this_thread::sleep_for(1ms);
  token.cancel();
  // Leaves time for a result that comes too early to show up, as the job is still held.
  std::this_thread::sleep_for(20ms);
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  fault->paused = false;
  auto r = pending.get();
  // Must be checked right after get. It shows that the job had finished with the lent memory
  // before the caller could learn of the result and free it.
  EXPECT_EQ(fault->returned, 1);  // the job had returned when the result came
  runner.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Chunk cache task cancelled while reading chunk cache");
  // The job ran to its end, so the bytes arrived although the read reports cancellation. Callers
  // cannot take a cancelled read to mean unchanged memory.
  EXPECT_EQ(text_of(dest), "0123");
}

TEST_F(ChunkCacheStorageTest, CancellationBeforeTheJobStartsLeavesTheMemoryAlone) {
  runtime::BlockingPool single(1);
  std::atomic<bool> release = false;
  // Occupies the only thread, so the three operations below can queue but not start.
  auto busy = single.spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  FileStorage queued(file, single, token, fault);
  std::vector<std::uint8_t> dest(4, '.');
  auto reading = asio::co_spawn(io, queued.read_into(0, dest), asio::use_future);
  auto writing = asio::co_spawn(io, queued.write_from_slice(0, dest), asio::use_future);
  auto flushing = asio::co_spawn(io, queued.flush(), asio::use_future);
  // Runs the coroutines up to the point where they wait for their queued jobs. Without it the
  // token would be cancelled before anything was queued.
  io.poll();
  token.cancel();
  // Returns while the only thread is still busy, as release is set afterwards. Cancelled
  // operations therefore finish without waiting for a thread when their job has not begun.
  io.run();
  release = true;
  ASSERT_TRUE(busy.wait().has_value());
  struct Case {
    // A pointer, because futures cannot be copied and the initializer list below copies its
    // elements.
    std::future<StorageResult<void>>* result;
    std::string text;
  };
  for (auto& c : std::vector<Case>{{&reading, "Chunk cache task cancelled while reading chunk cache"},
                                   {&writing, "Chunk cache task cancelled while writing chunk cache"},
                                   {&flushing, "Chunk cache task cancelled while flushing chunk cache"}}) {
    auto r = c.result->get();
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_EQ(fault->calls, 0);
  EXPECT_EQ(text_of(dest), "....");
  EXPECT_EQ(on_disk(), "0123456789");
  EXPECT_EQ(PatchChunkCacheError{cache_error::TaskCancelled{"reading chunk cache"}}.debug_string(),
            "TaskCancelled { context: \"reading chunk cache\" }");
}

TEST_F(ChunkCacheStorageTest, TheFileStaysUntilTheLastPendingJobEnds) {
  const auto path = file->path();
  fault->paused = true;
  auto pending = asio::co_spawn(io, storage->read_at(0, 4), asio::use_future);
  std::thread runner([&] { io.run(); });
  while (fault->entered < 1) std::this_thread::sleep_for(1ms);
  // With both of the test's references dropped, only the pending read keeps the file in place.
  storage.reset();
  file.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  fault->paused = false;
  auto r = pending.get();
  runner.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text_of(**r), "0123");
  // Checked after the loop thread has ended, when the operation has let go of its reference and
  // the file has been removed.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Records the blocks set aside and fails that hint as a full disk would.
class AllocationIo final : public FileIo {
 public:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> allocated;
  IoResult<std::size_t> read_at(platform::File& file, std::span<std::uint8_t> dest, std::uint64_t offset) override {
    return real_->read_at(file, dest, offset);
  }
  IoResult<std::size_t> write_at(platform::File& file, std::span<const std::uint8_t> src,
                                 std::uint64_t offset) override {
    return real_->write_at(file, src, offset);
  }
  IoResult<void> sync(platform::File& file) override { return real_->sync(file); }
  // The attempt is recorded before it fails, so the test can see which ranges were asked for
  // although none was granted.
  IoResult<void> allocate(platform::File&, std::uint64_t offset, std::uint64_t len) override {
    allocated.emplace_back(offset, len);
    return std::unexpected(runtime::IoError::from_errno(ENOSPC));
  }

 private:
  // Reads, writes and syncs go to the real file, so the data can be read back after the failed
  // hints.
  std::shared_ptr<FileIo> real_ = system_file_io();
};

TEST(ChunkCacheStorageAllocation, WritesSetAsideBlocksAheadInStepsAndOutliveAFailedHint) {
  testing_support::TempDir dir;
  // The loop outlives the pool, whose threads may still touch it as a job ends.
  asio::io_context io;
  runtime::BlockingPool pool{2};
  auto file = CacheFile::create_in(platform::posix_file_system(), dir.path());
  ASSERT_TRUE(file.has_value());
  auto recorder = std::make_shared<AllocationIo>();
  FileStorage storage(*file, pool, {}, recorder);
  // One step is 67108864 bytes. The first write ends at 3 and sets aside the whole first step,
  // although the disk reports that it is full.
  constexpr std::uint64_t kStep = 64ull << 20;
  ASSERT_TRUE(run_on(io, storage.write_at(0, bytes_of("abc"))));
  ASSERT_TRUE(run_on(io, storage.write_at(kStep - 2, bytes_of("de"))));  // ends at the step: nothing new
  const auto tail = bytes_of("fgh");
  // Covers kStep - 1 to kStep + 2, so the second step is asked for. The failed first hint is not
  // repeated: two entries are expected for three writes.
  ASSERT_TRUE(run_on(io, storage.write_from_slice(kStep - 1, *tail)));  // crosses it
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{0, kStep}, {kStep, kStep}};
  EXPECT_EQ(recorder->allocated, expected);
  auto back = run_on(io, storage.read_at(kStep - 2, 4));
  ASSERT_TRUE(back.has_value());
  // The third write began one byte before the end of the second and replaced its "e", which leaves
  // "d" followed by "fgh".
  EXPECT_EQ(text_of(**back), "dfgh");
}

TEST(ChunkCacheStorageAllocation, SettingAsideKeepsTheFileLength) {
  testing_support::TempDir dir;
  // The loop outlives the pool, whose threads may still touch it as a job ends.
  asio::io_context io;
  runtime::BlockingPool pool{2};
  auto file = CacheFile::create_in(platform::posix_file_system(), dir.path());
  ASSERT_TRUE(file.has_value());
  FileStorage storage(*file, pool, {});
  ASSERT_TRUE(run_on(io, storage.write_at(5, bytes_of("xyz"))));
  // Offset 5 plus 3 bytes gives 8. The blocks set aside must not show in the length, or the file
  // would look a whole step long.
  EXPECT_EQ(std::filesystem::file_size((*file)->path()), 8u);
}

}  // namespace
}  // namespace patcher::patch::chunk_cache
