// The rechunker and the rechunk job set against the chunker run directly on
// the same bytes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/chunker/file_source.hpp"
#include "patcher/patch/repairer/install_path.hpp"
#include "patcher/patch/repairer/rechunk_jobs.hpp"
#include "patcher/patch/verifier/scan_records.hpp"
#include "runtime/sync/block_on.hpp"

namespace patcher::patch::repairer {
namespace {

namespace fs = std::filesystem;
using database::ChunkRow;

// Wraps the drain in a coroutine that returns a value, for block_on to run. The set is held by
// reference, which is fine because drain blocks until the coroutine has finished.
boost::asio::awaitable<int> drained(RechunkJobs& set) {
  co_await set.cancel_and_drain();
  co_return 0;
}
void drain(RechunkJobs& set) { runtime::sync::block_on(drained(set)); }

// Shared by direct, request and job; their rows can only match when the bounds are the same.
constexpr std::uint32_t kMin = 4096, kAvg = 16384, kMax = 65536;

class RepairerRechunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's folders.
    // Leftovers under the same name are removed before the folder is made.
    root_ = fs::temp_directory_path() / ("repairer_rechunk_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The seed fixes the content, so a test gets the same bytes on each run. The stream is a
  // temporary that closes at the end of its statement, so the file is complete when this returns.
  void write(const std::string& rel, std::size_t size, unsigned seed) {
    fs::create_directories((root_ / rel).parent_path());
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }

  // The chunker run straight over the file.
  std::vector<ChunkRow> direct(const std::string& rel, std::uint8_t version) {
    auto source = patcher_chunker::PatchChunkerFileSource::open(root_ / rel);
    EXPECT_TRUE(source);
    // Alignment, bounds, version and hash kind must agree with what the rechunker sets up itself.
    // A difference in one of them would change cuts or ids and make the comparison fail.
    patcher_chunker::PatchChunkerContext ctx;
    ctx.scan_alignment = 32;
    ctx.min_chunk_len = kMin;
    ctx.avg_chunk_len = kAvg;
    ctx.max_chunk_len = kMax;
    ctx.chunking_version = version;
    ctx.hash_kind = version;
    patcher_chunker::PatchChunkerReadSettings settings{4194304, 4194304};
    auto stream = patcher_chunker::PatchChunker::ChunkFileRange(settings, ctx, *source, 0, 0, *source->size());
    std::vector<ChunkRow> rows;
    const auto id = verifier::stored_path_id(rel);
    // An empty item ends the stream, while an item holding an error fails the test and stops the
    // loop with the rows gathered so far.
    while (auto item = stream.next()) {
      EXPECT_TRUE(*item);
      if (!*item) break;
      rows.push_back({id, static_cast<std::int64_t>((*item)->offset), (*item)->id, static_cast<std::int64_t>((*item)->length)});
    }
    return rows;
  }

  // By default there are no retries, so a file that cannot be opened is reported after the first
  // attempt.
  RechunkContext context(IoRetryPolicy retry = IoRetryPolicy::from_settings(0, 0, 0)) {
    RechunkContext ctx;
    ctx.retry = retry;
    ctx.install_root = root_.string();
    return ctx;
  }

  RechunkRequest request(const std::string& rel, std::uint8_t version) {
    RechunkRequest r;
    r.path = rel;
    r.min_chunk_size = kMin;
    r.chunk_size = kAvg;
    r.max_chunk_size = kMax;
    r.chunking_version = version;
    r.path_id = verifier::stored_path_id(rel);
    return r;
  }

  RepairRechunkJob job(const std::string& rel, std::uint8_t version) {
    RepairRechunkJob j;
    j.path = rel;
    j.path_id = verifier::stored_path_id(rel);
    j.min_chunk_size = kMin;
    j.chunk_size = kAvg;
    j.max_chunk_size = kMax;
    j.chunking_version = version;
    return j;
  }

  fs::path root_;
};

TEST_F(RepairerRechunkTest, RowsEqualTheChunkerOverTheSameBytesForEverySupportedVersion) {
  write("data/a.bin", 700000, 1);
  for (std::uint8_t version = 1; version <= 4; ++version) {
    SCOPED_TRACE(static_cast<int>(version));
    auto ctx = context();
    auto rows = PatchRechunker::ChunkFile(ctx, request("data/a.bin", version));
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(*rows, direct("data/a.bin", version));
    ASSERT_FALSE(rows->empty());
    // Chunks must cover the file without gaps or overlaps. Sizes 16000 and 12000, for example,
    // require offsets 0 and 16000 and then 28000 for the next one; the final sum must be the file
    // size.
    std::int64_t next = 0;
    for (const auto& row : *rows) {
      EXPECT_EQ(row.offset, next);
      next += row.size;
    }
    EXPECT_EQ(next, 700000);
  }
}

TEST_F(RepairerRechunkTest, Failures) {
  write("a.bin", 1000, 2);
  struct Case {
    std::string path;
    std::uint8_t version;
    std::string text;
  };
  // Versions 0 and 5 lie just outside the supported 1 to 4. The last three paths are refused as
  // paths: one is empty, one resolves to the root itself and one climbs out of it.
  const std::vector<Case> cases = {
      {"a.bin", 0, "Invalid chunking version 0"},
      {"a.bin", 5, "Invalid chunking version 5"},
      {"missing.bin", 1, "Error opening file"},
      {"", 1, "Install-relative path is empty"},
      {"x/..", 1, "names the install root"},
      {"../a.bin", 1, "leaves the install root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ctx = context();
    auto rows = PatchRechunker::ChunkFile(ctx, request(c.path, c.version));
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().to_string().find(c.text), std::string::npos) << rows.error().to_string();
  }
}

TEST_F(RepairerRechunkTest, OpenRetriesCallTheJobInterfaceAndStopOnCancellation) {
  auto ctx = context(IoRetryPolicy::from_settings(3, 0.001, 0.002));
  std::atomic<int> calls = 0;
  ctx.job_interface = std::make_shared<const JobInterface>([&] { ++calls; });
  auto rows = PatchRechunker::ChunkFile(ctx, request("missing.bin", 1));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().to_string(), "Error opening file");
  // Three retries follow the first attempt, and the interface is called once for each of them.
  EXPECT_EQ(calls.load(), 3);

  // With waits of 60 seconds, finishing within 10 shows that cancelling cuts a wait short. The
  // interface cancels the context's token, and the request notices because its own token is a
  // child of it.
  auto slow = context(IoRetryPolicy::from_settings(3, 60, 60));
  auto req = request("missing.bin", 1);
  req.token = slow.token.child();
  slow.job_interface = std::make_shared<const JobInterface>([token = slow.token] { token.cancel(); });
  const auto start = std::chrono::steady_clock::now();
  rows = PatchRechunker::ChunkFile(slow, req);
  ASSERT_FALSE(rows);
  // The result must be the cancellation itself and not the open error that led to the retry.
  EXPECT_TRUE(std::holds_alternative<PatcherError::Cancelled>(rows.error().value()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RepairerRechunkTest, BufferedReadSourceWindow) {
  // The window is never smaller than 4 MiB: a request for 16 MiB is kept, and one for 1 MiB is
  // raised.
  EXPECT_EQ(rechunk_window_size(16u << 20), 16u << 20);
  EXPECT_EQ(rechunk_window_size(1u << 20), 4u << 20);

  write("f.bin", 100, 3);
  std::ifstream in(root_ / "f.bin", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto file = platform::posix_file_system().open(root_ / "f.bin", platform::OpenMode::Read);
  ASSERT_TRUE(file);
  // A 16-byte window over a 100-byte file makes each refill visible in file_reads. A read of
  // length zero must not touch the file.
  BufferedReadSource source(**file, 16);
  std::vector<std::uint8_t> out(8);
  auto expect_bytes = [&](std::size_t offset) {
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes.substr(offset, out.size()));
  };
  ASSERT_TRUE(source.read_at(5, std::span<std::uint8_t>(out.data(), 0)));
  EXPECT_EQ(source.file_reads(), 0u);
  ASSERT_TRUE(source.read_at(10, out));  // miss: refill at 10
  expect_bytes(10);
  EXPECT_EQ(source.file_reads(), 1u);
  ASSERT_TRUE(source.read_at(14, out));  // inside the window
  expect_bytes(14);
  EXPECT_EQ(source.file_reads(), 1u);
  // The window holds bytes 10 to 25. This read needs 22 to 29, so it takes four bytes from the
  // window and the other four after one refill.
  ASSERT_TRUE(source.read_at(22, out));  // runs past the window's end: refill at 26
  expect_bytes(22);
  EXPECT_EQ(source.file_reads(), 2u);
  // The read would end at 104, past the 100 bytes of the file, so it fails instead of returning
  // only a part.
  auto past_end = source.read_at(96, out);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().to_string().find("Buffered read source short read") != std::string::npos, true);
  // Forty bytes exceed the window. The failure at offset 80 carries another message than the short
  // read above, which shows that large reads take a path of their own.
  std::vector<std::uint8_t> large(40);
  ASSERT_TRUE(source.read_at(50, large));
  EXPECT_EQ(std::string(large.begin(), large.end()), bytes.substr(50, 40));
  auto large_past_end = source.read_at(80, large);
  ASSERT_FALSE(large_past_end);
  EXPECT_NE(large_past_end.error().to_string().find("Read exact at hit EOF"), std::string::npos);
}

TEST_F(RepairerRechunkTest, JobSetReturnsEveryJobOnceAndLinksWithoutReading) {
  std::vector<RepairRechunkJob> jobs;
  for (int i = 0; i < 10; ++i) {
    const auto rel = "d/f" + std::to_string(i) + ".bin";
    write(rel, 50000 + i * 1000, 10 + i);
    jobs.push_back(job(rel, 1));
  }
  // No file is written for this job. Its symlink target alone must make it succeed with no rows,
  // and it has index 10, after the ten real files.
  jobs.push_back(job("d/link-to-nowhere", 1));
  jobs.back().scanned.symlink_target = 1;
  runtime::BlockingPool pool(8);
  // Covers one job at a time, a few at once, and a limit above both the 8 pool threads and the 11
  // jobs.
  for (std::uint64_t max_running : {1u, 4u, 50u}) {
    SCOPED_TRACE(max_running);
    runtime::CancellationToken token;
    auto ctx = std::make_shared<RechunkContext>(context());
    ctx->token = token;
    RechunkJobs set(jobs, token, ctx, max_running, pool);
    std::vector<std::uint64_t> order;
    for (;;) {
      auto next = runtime::sync::block_on(set.next());
      ASSERT_TRUE(next) << next.error().to_string();
      if (!*next) break;
      // The job just handed out is no longer counted, so it is added back. With a limit of 1
      // nothing else may be running here, so next starts no replacement before it returns.
      EXPECT_LE(set.running() + 1, max_running);
      const auto& result = **next;
      order.push_back(result.index);
      ASSERT_TRUE(result.outcome);
      if (result.index == 10) {
        EXPECT_TRUE(result.outcome->empty());
      } else {
        EXPECT_EQ(*result.outcome, direct(jobs[result.index].path, 1));
      }
    }
    drain(set);
    ASSERT_EQ(order.size(), jobs.size());
    // The order is only fixed when jobs run one by one; with a higher limit they may finish in
    // another order.
    if (max_running == 1) {
      for (std::uint64_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    }
    std::sort(order.begin(), order.end());
    // After sorting, equal neighbours would mean a job returned twice. Together with the size
    // check above, this shows that each job came back once.
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
  }
}

TEST_F(RepairerRechunkTest, CancellationWhileWaitingDrainsEveryJob) {
  std::vector<RepairRechunkJob> jobs;
  for (int i = 0; i < 6; ++i) {
    const auto rel = "big" + std::to_string(i) + ".bin";
    write(rel, 8 << 20, 40 + i);
    jobs.push_back(job(rel, 1));
  }
  runtime::BlockingPool pool(8);
  runtime::CancellationToken caller;
  const auto set_token = caller.child();
  auto ctx = std::make_shared<RechunkContext>(context());
  ctx->token = set_token;
  RechunkJobs set(jobs, set_token, ctx, 3, pool);
  // Jobs are started by next and not by the constructor, so cancelling before the first call
  // leaves the started count at zero.
  caller.cancel();
  auto next = runtime::sync::block_on(set.next());
  ASSERT_FALSE(next);
  EXPECT_TRUE(std::holds_alternative<PatcherError::Cancelled>(next.error().value()));
  drain(set);
  EXPECT_EQ(set.running(), 0u);
  EXPECT_EQ(set.started(), 0u);  // cancelled before anything started

  runtime::CancellationToken caller2;
  const auto token2 = caller2.child();
  auto ctx2 = std::make_shared<RechunkContext>(context());
  ctx2->token = token2;
  RechunkJobs running(jobs, token2, ctx2, 3, pool);
  auto first = runtime::sync::block_on(running.next());
  ASSERT_TRUE(first);
  caller2.cancel();
  auto second = runtime::sync::block_on(running.next());
  ASSERT_FALSE(second);
  drain(running);
  EXPECT_EQ(running.running(), 0u);
  // At most three jobs run at a time and a cancelled set starts no more, so some of the six were
  // never begun. The drain has already waited for those that were.
  EXPECT_LT(running.started(), jobs.size());
}

}  // namespace
}  // namespace patcher::patch::repairer
