// Chunk checks of a slice: the check itself, batching, dealing, awaiting in
// start order, and a slice dropped while its jobs still hash.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher/patch/executor/pipeline/hash_jobs.hpp"
#include "patcher/tests/executor_test_support.hpp"

namespace patcher::patch::executor {
namespace {

using test::run_on;

// Exercises chunk verification from the single check up to jobs on a blocking pool, and the pooled
// buffers that hold a slice's bytes. The chunks helper builds a buffer with matching HashItems;
// hash_chunks checks such items directly, while HashJobs gathers pushed items into batches and
// hashes them in jobs. The order there is to push the items, flush the remainder, then wait or
// abort. The buffer is shared, because tasks may still read it after the slice that started them
// is gone. The last tests check which kept buffer SliceBufferPool hands out again and how many it
// keeps.
constexpr std::uint8_t kVersion = 2;

// A buffer of `n` chunks of `size` bytes with distinct contents, and the
// items that describe them with their true ids.
std::pair<std::shared_ptr<SliceBuffer>, std::vector<HashItem>> chunks(std::size_t n, std::size_t size) {
  auto buffer = std::make_shared<SliceBuffer>(n * size);
  std::vector<HashItem> items;
  for (std::size_t i = 0; i < n; ++i) {
    // The value wraps at 256, and chunks start at different bytes: chunk 0 at 0, chunk 1 at 31,
    // chunk 2 at 62. Equal chunks would share an id and hide a check that read at the wrong
    // offset.
    for (std::size_t k = 0; k < size; ++k) (*buffer)[i * size + k] = std::uint8_t(i * 31 + k);
    const auto bytes = std::span<const std::uint8_t>(*buffer).subspan(i * size, size);
    items.push_back({patcher_chunker::compute_chunk_id(bytes, kVersion), i * size, size});
  }
  return {buffer, items};
}

TEST(ExecutorHashing, ChecksIdsBoundsAndVersion) {
  auto [buffer, items] = chunks(2, 100);
  EXPECT_TRUE(hash_chunks(items, *buffer, kVersion));

  struct Case { HashItem item; std::uint8_t version; std::string text; };
  const auto good = items[1];
  // The buffer has 200 bytes and the good item covers 100 to 199. Offset 150 with length 51 ends
  // at 201, one byte too far. UINT64_MAX plus 2 wraps round to 1, which a plain comparison of the
  // end with the size would accept, so overflow has its own error.
  const Case cases[] = {
      {{good.chunk_id ^ 1, good.offset, good.length}, kVersion,
       fmt::format("Invalid chunk ID {:016X} for chunk {:016X}", std::uint64_t(good.chunk_id), std::uint64_t(good.chunk_id ^ 1))},
      {{good.chunk_id, 150, 51}, kVersion, "Invalid state: Chunk buffer range out of bounds"},
      {{good.chunk_id, UINT64_MAX, 2}, kVersion, "Invalid state: Chunk buffer offset overflow"},
      {good, 0, "Invalid data: Invalid chunking version 0"},
      {good, 5, "Invalid data: Invalid chunking version 5"},
  };
  for (const auto& c : cases) {
    const HashItem one[] = {c.item};
    auto r = hash_chunks(one, *buffer, c.version);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  const HashItem bad[] = {{good.chunk_id ^ 1, good.offset, good.length}};
  const auto mismatch = hash_chunks(bad, *buffer, kVersion);
  // Wrong content is told apart from a wrong call by type: a mismatch arrives as an updater error
  // that asks for a repair, while the range cases above give InvalidState.
  auto* updater = mismatch.error().get_if<PatcherError::PatchUpdater>();
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(std::get<updater_error::UpdateFailed>(updater->error.value).kind, VerifyFailureKind::RepairRequired);
}

TEST(ExecutorHashing, WorkerCountAndDealing) {
  struct Case { std::size_t processors, items, workers; };
  // The count is the smaller of processors and items, but at least 1. A processor count of 0 falls
  // back to 4, so 20 items get 4 workers, and 0 items still get 1.
  const Case cases[] = {{8, 1, 1}, {8, 3, 3}, {8, 20, 8}, {0, 20, 4}, {0, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(hash_worker_count(c.processors, c.items), c.workers);

  std::vector<HashItem> items;
  for (std::int64_t i = 0; i < 7; ++i) items.push_back({i, 0, 0});
  // Items are dealt in turn, item i to list i % 3: list 0 gets 0, 3 and 6, list 1 gets 1 and 4,
  // list 2 gets 2 and 5. List lengths therefore differ by one at most.
  const auto lists = deal_hash_items(items, 3);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0], (std::vector<HashItem>{{0, 0, 0}, {3, 0, 0}, {6, 0, 0}}));
  EXPECT_EQ(lists[2], (std::vector<HashItem>{{2, 0, 0}, {5, 0, 0}}));
}

// Handlers on io run when a test drives it, through run_on, poll or run_for. HashJobs made by
// jobs() use the fixture's executor, pool and token, so a test has to let go of them before the
// fixture ends; as locals of the test body they do.
struct HashJobsTest : ::testing::Test {
  boost::asio::io_context io;
  runtime::BlockingPool pool{8};
  runtime::CancellationToken token;

  std::unique_ptr<HashJobs> jobs(std::shared_ptr<SliceBuffer> buffer, std::size_t processors = 8) {
    return std::make_unique<HashJobs>(io.get_executor(), pool, std::move(buffer), kVersion, nullptr, token,
                                      HashJobs::Options{processors, &runtime::system_clock()});
  }
};

TEST_F(HashJobsTest, BatchesStartAtOneMebibyte) {
  auto buffer = std::make_shared<SliceBuffer>(3 * kHashBatchBytes);
  auto j = jobs(buffer);
  // One byte short of a batch, so nothing starts. The next item adds 1 byte, which brings the sum
  // to exactly kHashBatchBytes; that is enough to start a job and reset the pending bytes.
  j->push({0, 0, kHashBatchBytes - 1});
  EXPECT_EQ(j->started_jobs(), 0u);
  j->push({0, kHashBatchBytes, 1});
  EXPECT_EQ(j->started_jobs(), 1u);
  EXPECT_EQ(j->pending_bytes(), 0u);
  j->push({0, 2 * kHashBatchBytes, 5});
  EXPECT_EQ(j->started_jobs(), 1u);
  j->flush();
  j->flush();  // nothing pending: no job
  EXPECT_EQ(j->started_jobs(), 2u);
  // The items carry the made-up id 0 and the test is about counting jobs, so they are aborted
  // rather than awaited.
  j->abort_all();

  // With a batch size of four units, the items of two and one units stay below it together, so
  // flush starts one job for both.
  HashJobs whole(io.get_executor(), pool, buffer, kVersion, nullptr, token, {.batch_bytes = 4 * kHashBatchBytes});
  whole.push({0, 0, 2 * kHashBatchBytes});
  whole.push({0, 2 * kHashBatchBytes, kHashBatchBytes});
  EXPECT_EQ(whole.started_jobs(), 0u);
  whole.flush();
  EXPECT_EQ(whole.started_jobs(), 1u);
  whole.abort_all();
}

TEST_F(HashJobsTest, AwaitsEveryJobAndReportsTheFirstFailure) {
  auto [buffer, items] = chunks(40, 64 * 1024);
  // 40 chunks of 64 KiB are 2.5 MiB: two full batches and a flushed remainder of 8 chunks. The
  // processor count must not change that number.
  for (std::size_t processors : {1u, 8u}) {
    auto good = jobs(buffer, processors);
    for (const auto& item : items) good->push(item);
    good->flush();
    EXPECT_EQ(good->started_jobs(), 3u);  // 16 chunks of 64 KiB per MiB
    EXPECT_TRUE(run_on(io, good->wait_all()));
  }

  auto bad = jobs(buffer);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = items[i];
    if (i == 20) item.chunk_id = 0x1234;  // in the second job
    bad->push(item);
  }
  bad->flush();
  auto result = run_on(io, bad->wait_all());
  ASSERT_FALSE(result);
  const auto chain = result.error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Error hashing chunk data");
  // The computed id comes first and the expected one second. The bytes of chunk 20 are intact, so
  // the computed id is its true one.
  EXPECT_EQ(chain[1], fmt::format("Invalid chunk ID {:016X} for chunk 0000000000001234", std::uint64_t(items[20].chunk_id)));
  // The failure is in the second of three jobs, yet wait_all leaves none behind: the third is
  // cleared as well.
  EXPECT_EQ(bad->started_jobs(), 0u);
}

TEST_F(HashJobsTest, CancelledTokenCancelsTheJobs) {
  auto [buffer, items] = chunks(4, 1024);
  auto j = jobs(buffer);
  for (const auto& item : items) j->push(item);
  // The 4 KiB pushed so far are below a batch, so no job exists yet. flush then starts one under a
  // token that is already cancelled, and wait_all has to report Cancelled instead of success.
  token.cancel();
  j->flush();
  auto result = run_on(io, j->wait_all());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().without_context().is<PatcherError::Cancelled>());
}

TEST_F(HashJobsTest, SliceDroppedWhileItsJobsHash) {
  // Under the sanitizer build a task that read a freed buffer would fail here.
  std::weak_ptr<SliceBuffer> watch;
  {
    auto [buffer, items] = chunks(64, 128 * 1024);
    // A weak pointer does not keep the buffer alive, so it expires once the last task has let go.
    watch = buffer;
    // Moving hands over this scope's own reference, so after the scope just the tasks can keep the
    // buffer alive.
    auto j = jobs(std::move(buffer));
    for (const auto& item : items) j->push(item);
    j->flush();
    io.restart();
    io.poll();  // the jobs start their blocking tasks
    // The slice and its HashJobs go away while the tasks hash.
  }
  // A reference that is never released makes the test hang here rather than fail.
  while (!watch.expired()) {
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this call.
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  SUCCEED();
}

}  // namespace
}  // namespace patcher::patch::executor

#include "patcher/patch/executor/pipeline/slice_buffer.hpp"

namespace {
using patcher::patch::executor::SliceBufferPool;

TEST(SliceBufferPool, ReusesTheSmallestFittingBufferAndKeepsALimitedNumber) {
  auto pool = std::make_shared<SliceBufferPool>(2);
  auto big = pool->acquire(4096);
  auto small = pool->acquire(512);
  auto middle = pool->acquire(1024);
  ASSERT_EQ(big->size(), 4096u);
  // The addresses identify a buffer after its pointer has been reset; a matching size would not
  // prove reuse.
  const auto* big_bytes = big->data();
  const auto* middle_bytes = middle->data();
  // The buffers come back in the order 4096, 512, 1024. The third exceeds the limit of 2, and the
  // one dropped is the smallest, neither the oldest nor the newest return.
  big.reset();
  small.reset();
  middle.reset();
  EXPECT_EQ(pool->kept(), 2u);  // the smallest one was let go

  auto reused = pool->acquire(800);  // fits both; the smaller one is taken
  EXPECT_EQ(reused->data(), middle_bytes);
  // size() follows the request of 800, not the 1024 bytes the buffer was first acquired with.
  EXPECT_EQ(reused->size(), 800u);
  auto grown = pool->acquire(4000);
  EXPECT_EQ(grown->data(), big_bytes);
  EXPECT_EQ(pool->kept(), 0u);
  auto fresh = pool->acquire(100);  // nothing kept: a new one
  EXPECT_EQ(fresh->size(), 100u);
}

TEST(SliceBufferPool, ALongSliceFitsTheBufferOfASlightlyShorterOne) {
  constexpr std::size_t step = SliceBufferPool::kCapacityStep;
  auto pool = std::make_shared<SliceBufferPool>(1);
  // The capacity is rounded up to two steps. A later request for 2 * step therefore reuses the
  // same memory, while 2 * step + 1 is one byte too many.
  auto first = pool->acquire(step + 10);
  const auto* bytes = first->data();
  first.reset();
  auto longer = pool->acquire(2 * step);  // within the first one's rounded capacity
  EXPECT_EQ(longer->data(), bytes);
  EXPECT_EQ(longer->size(), 2 * step);
  longer.reset();
  auto past = pool->acquire(2 * step + 1);  // beyond it: a new buffer
  EXPECT_EQ(past->size(), 2 * step + 1);
  // The two-step buffer was too small for the last request and stays with the pool for a later
  // one.
  EXPECT_EQ(pool->kept(), 1u);
}

TEST(SliceBufferPool, ABufferMayOutliveItsPool) {
  auto pool = std::make_shared<SliceBufferPool>(4);
  auto buffer = pool->acquire(64);
  (*buffer)[63] = 7;
  // The pool goes while a buffer is still out, so releasing that buffer must not rely on the pool
  // being there.
  pool.reset();
  EXPECT_EQ((*buffer)[63], 7);
  buffer.reset();  // freed, not handed to the gone pool
}

}  // namespace
