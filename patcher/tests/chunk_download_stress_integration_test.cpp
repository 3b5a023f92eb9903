// The chunk download queue under the executor's load: many readers on a
// small pool, a tight byte limit, readers that race the owner's shutdown,
// and the threads the queue may take. Run under ASan and ThreadSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "patcher/tests/chunk_download_test_support.hpp"
#include "testing/content_services/content_services.hpp"

namespace {
using namespace chunk_download_test;
using namespace std::chrono_literals;
using patcher::patch::executor::download_chunk;

// Collects the results of readers on several threads, hence the atomics and the mutex around the
// error list. Cancellations are told from other errors by their text alone, so it must match the
// text the queue gives.
struct Outcome {
  std::atomic<int> good{0};
  std::atomic<int> cancelled{0};
  std::mutex mutex;
  std::vector<std::string> errors;
  void failed(const std::string& text) {
    if (text == "Operation cancelled") {
      ++cancelled;
      return;
    }
    std::lock_guard lock(mutex);
    errors.push_back(text);
  }
};

// The queue is taken by value so that a suspended coroutine keeps a share of it; content and
// outcome are references and must outlive the run. The chunk is released even when its bytes are
// wrong, because an unreleased chunk keeps its room and could hold up other readers.
boost::asio::awaitable<void> read_one(std::shared_ptr<cdq::ChunkDownloadQueue> queue, const Content& content,
                                      std::int64_t id, Outcome& outcome) {
  auto got = co_await download_chunk(queue, id);
  if (!got) {
    outcome.failed(got.error().to_string());
    co_return;
  }
  if (std::ranges::equal(*(*got)->bytes, content.chunks.at(id)))
    ++outcome.good;
  else
    outcome.failed("wrong bytes");
  queue->release_downloaded(*got);
}

// Runs `io` on `threads` threads until it has no more work; false when that
// takes longer than `limit` (the caller then cancels to unblock it).
bool run_for(boost::asio::io_context& io, int threads, std::chrono::seconds limit, runtime::CancellationToken& cancel) {
  std::vector<std::thread> runners;
  std::promise<void> done;
  auto finished = done.get_future();
  std::atomic<int> left = threads;
  for (int i = 0; i < threads; ++i)
    runners.emplace_back([&] {
      // run() returns once no work is left, so the coroutines have to be spawned before run_for()
      // is called. The last thread to come back fulfils the promise, which may be set only once.
      io.run();
      if (--left == 0) done.set_value();
    });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  if (!in_time) cancel.cancel();
  for (auto& t : runners) t.join();
  return in_time;
}

struct Served {
  // The directory is declared before the server and so destroyed after it: the server object is
  // gone before its files are removed.
  testing_support::TempDir dir{"orv-chunk-stress"};
  Content content;
  std::unique_ptr<content_services::NginxServer> nginx;
  Served(int bundles, int chunks) {
    for (int b = 0; b < bundles; ++b) add_bundle(content, dir / "www", 0x700 + b, chunks, 31 + b);
    nginx = std::make_unique<content_services::NginxServer>(dir / "www", dir / "nginx");
  }
};

TEST(ChunkDownloadStress, SixteenBlockingReadersOnASixteenThreadPoolReadEveryChunk) {
  Served served(2, 32);
  Rig rig({{1, {served.nginx->http_url("")}}});
  // The engine was given the pool the rig started with; this smaller one reaches only the queue,
  // through services(). The 16 readers below can occupy all of its threads, so the queue must make
  // progress without them.
  rig.pool = std::make_shared<runtime::BlockingPool>(16);
  auto config = Rig::config(512 * 1024);
  config.batch_limits.max_batch_bytes = 64 * 1024;
  auto owner = cdq::ChunkDownloadQueue::create(rig.services(index_of(served.content)), served.content.order,
                                               rig.execution, config);
  owner->start();
  Outcome outcome;
  std::vector<runtime::JoinHandle<void>> readers;
  const auto& order = served.content.order;
  for (std::size_t r = 0; r < 16; ++r)
    readers.push_back(rig.pool->spawn([&, r] {
      // Reader r takes every sixteenth chunk. Of the 64 chunks, reader 3 reads indexes 3, 19, 35
      // and 51, and no chunk has two readers.
      for (std::size_t i = r; i < order.size(); i += 16) {
        auto got = download_chunk(*owner.queue(), order[i]);
        if (!got) {
          outcome.failed(got.error().to_string());
          continue;
        }
        if (std::ranges::equal(*(*got)->bytes, served.content.chunks.at(order[i]))) ++outcome.good;
        owner->release_downloaded(*got);
      }
    }));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (outcome.good.load() + outcome.cancelled.load() < static_cast<int>(order.size()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  rig.execution.cancel();  // unblocks the readers should they hang
  for (auto& r : readers) (void)r.wait();
  EXPECT_EQ(outcome.good.load(), static_cast<int>(order.size()));
  // The message is evaluated only when the check has failed, so front() is not called on an empty
  // list.
  EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
}

TEST(ChunkDownloadStress, FiveHundredTwelveReadersUnderATightLimitAndOneRacingTheShutdown) {
  Served served(4, 128);
  Rig rig({{1, {served.nginx->http_url("")}}});
  rig.pool = std::make_shared<runtime::BlockingPool>(16);
  const auto& order = served.content.order;
  ASSERT_EQ(order.size(), 512u);
  auto config = Rig::config(256 * 1024);
  config.batch_limits.max_batch_bytes = 128 * 1024;
  {
    auto owner = cdq::ChunkDownloadQueue::create(rig.services(index_of(served.content)), order, rig.execution, config);
    owner->start();
    boost::asio::io_context io;
    Outcome outcome;
    for (auto id : order)
      boost::asio::co_spawn(io, read_one(owner.queue(), served.content, id, outcome), boost::asio::detached);
    EXPECT_TRUE(run_for(io, 2, 60s, rig.execution));
    EXPECT_EQ(outcome.good.load(), 512);
    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
    // Readers are coroutines and the batches run on the queue's own threads:
    // the shared pool was never needed.
    EXPECT_EQ(rig.pool->peak_thread_count(), 0u);
    EXPECT_LE(owner->task_pool_peak_threads(), config.batch_concurrency + 4);
  }

  // Readers still waiting while the owner goes: each ends, with its chunk or
  // cancelled, and nothing outlives the queue.
  for (int round = 0; round < 5; ++round) {
    // Each round has its own token, since run_for() cancels the token on a timeout and that must
    // not carry over into the next round.
    runtime::CancellationToken execution;
    std::weak_ptr<cdq::ChunkDownloadQueue> probe;
    boost::asio::io_context io;
    Outcome outcome;
    std::thread owner_thread;
    {
      auto owner = std::make_unique<cdq::ChunkDownloadQueueOwner>(
          cdq::ChunkDownloadQueue::create(rig.services(index_of(served.content)), order, execution, config));
      probe = owner->queue();
      (*owner)->start();
      for (auto id : order)
        boost::asio::co_spawn(io, read_one(owner->queue(), served.content, id, outcome), boost::asio::detached);
      // Shutdown begins after 0, 5, 10, 15 and 20 ms in the five rounds, so it meets the readers
      // at different stages. The thread becomes the sole owner, while the readers have plain
      // shares of the queue.
      owner_thread = std::thread([owner = std::move(owner), round]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        owner.reset();
      });
    }
    EXPECT_TRUE(run_for(io, 2, 60s, execution));
    owner_thread.join();
    // Each of the 512 readers has to be counted once. A smaller sum means that one ended with
    // another error.
    EXPECT_EQ(outcome.good.load() + outcome.cancelled.load(), 512) << "round " << round;
    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
    EXPECT_TRUE(probe.expired());
  }
}

TEST(ChunkDownloadStress, CooldownsAndBatchesTakeNoThreadsBeyondTheRequestCap) {
  Served served(3, 100);
  // The first endpoint refuses connections and cools down; the second serves.
  Rig rig({{1, {"http://127.0.0.1:9", served.nginx->http_url("")}}});
  auto config = Rig::config(1024 * 1024);
  config.batch_limits.max_batch_bytes = 32 * 1024;
  // This puts the thread limit checked below at 6 + 4 = 10, although 300 readers wait at the same
  // time.
  config.batch_concurrency = 6;
  std::weak_ptr<cdq::ChunkDownloadQueue> probe;
  {
    auto owner = cdq::ChunkDownloadQueue::create(rig.services(index_of(served.content)), served.content.order,
                                                 rig.execution, config);
    owner->start();
    boost::asio::io_context io;
    Outcome outcome;
    for (auto id : served.content.order)
      boost::asio::co_spawn(io, read_one(owner.queue(), served.content, id, outcome), boost::asio::detached);
    // One thread runs all 300 readers, so a reader that blocked it instead of suspending would
    // stop the others.
    EXPECT_TRUE(run_for(io, 1, 60s, rig.execution));
    EXPECT_EQ(outcome.good.load(), static_cast<int>(served.content.order.size()));
    EXPECT_LE(owner->task_pool_peak_threads(), config.batch_concurrency + 4);
    EXPECT_EQ(rig.pool->peak_thread_count(), 0u);
  }
}

}  // namespace
