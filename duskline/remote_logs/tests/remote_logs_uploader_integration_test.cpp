// The uploader against the local collector double, driven step by step (no
// timers): each call stands for a tick or for records arriving.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "duskline/remote_logs/http_batch_sender.hpp"
#include "duskline/remote_logs/worker.hpp"
#include "testing/log_collector/log_collector.hpp"
#include "testing/support/temp_dir.hpp"

namespace duskline::remote_logs {
namespace {
using runtime::log::Level;

// Joins the worker, transport, retrying sender and HTTP sender into one chain against the
// collector. The member order matters: dir must exist before the collector that is given its path.
// Two lambdas keep a pointer to this object, so it has to stay where it was built.
struct World {
  explicit World(std::vector<int> statuses, int default_status = 200)
      : collector(dir.path(), statuses, default_status) {
    auto curl = HttpLogBatchSender::create(collector.origin());
    EXPECT_TRUE(curl.has_value());
    // Pauses are written down instead of slept, so tests with many retries take no extra time and
    // can inspect the waits.
    auto retrying = std::make_unique<RetryingSender>(std::move(*curl), RetrySettings{},
                                                     [this](std::chrono::milliseconds d) { pauses.push_back(d); }, 7);
    // The token is read through this lambda at each post, so a test can clear or restore it
    // midway.
    auto transport = std::make_unique<OtlpHttpTransport>(std::move(retrying), [this] { return token; }, 4242, masker);
    worker = std::make_shared<RemoteLogWorker>(channel, std::move(transport));
  }
  // ASSERT_TRUE leaves only this helper when the channel refuses a record; the calling test runs
  // on.
  void offer(int n, Level level = Level::Info) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(channel->offer(RemoteLogRecord{"1", level, "r" + std::to_string(i), {}}));
  }
  // One entry per request, so a retried batch shows up once for each attempt.
  std::vector<int> batch_sizes() const {
    std::vector<int> out;
    for (const auto& r : collector.requests()) out.push_back(r.records);
    return out;
  }

  testing_support::TempDir dir;
  log_collector::LogCollector collector;
  std::string token = "h." "eyJzdWIiOiJwbGF5ZXItNyJ9" ".s";  // {"sub":"player-7"}
  std::vector<std::chrono::milliseconds> pauses;
  std::shared_ptr<runtime::log::SecretMasker> masker = std::make_shared<runtime::log::SecretMasker>();
  std::shared_ptr<RemoteLogChannel> channel = std::make_shared<RemoteLogChannel>();
  std::shared_ptr<RemoteLogWorker> worker;
};

TEST(RemoteLogsUploader, ServiceUnavailableThreeTimesThenAccepted) {
  World w({503, 503, 503, 200});
  w.offer(5);
  w.worker->on_records();  // fewer than 128: nothing posted yet
  EXPECT_TRUE(w.collector.requests().empty());
  w.worker->on_tick();
  // One post by the transport, but four requests: the first attempt and three retries, each with
  // the same five records.
  EXPECT_EQ(w.batch_sizes(), (std::vector<int>{5, 5, 5, 5}));
  EXPECT_TRUE(w.worker->buffer().empty());
  EXPECT_FALSE(w.worker->backing_off());
  ASSERT_EQ(w.pauses.size(), 3u);
  const std::chrono::milliseconds caps[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800)};
  // Only upper bounds are checked, doubling from 200 ms, since the actual pause may be shorter.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_LE(w.pauses[i], caps[i]);
  const auto first = w.collector.requests().front();
  EXPECT_EQ(first.authorization, "Bearer " + w.token);
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.user_agent, "Duskline/0.1.79");
  EXPECT_NE(first.body.find(R"({"key":"enduser.id","value":{"stringValue":"player-7"}})"), std::string::npos);
  EXPECT_EQ(w.masker->masked(w.token), "<redacted>");
}

TEST(RemoteLogsUploader, RefusalsByStatus) {
  struct Case {
    int status;
    std::size_t left;        // records still buffered after the tick
    std::size_t requests;    // attempts within the tick
    std::uint64_t dropped;   // batches dropped and counted
  } cases[] = {
      {401, 3, 1, 0},  // kept for the next tick, no retry
      {403, 3, 1, 0},
      {400, 0, 1, 1},  // refused for good: dropped with one warning
      {413, 0, 1, 1},
      {429, 3, 4, 0},  // transient: retried, then kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    World w({}, c.status);
    w.offer(3);
    // Three records are less than a full batch, so this only moves them into the buffer and the
    // requests counted below all come from the tick.
    w.worker->on_records();
    runtime::log::CaptureScope capture;
    w.worker->on_tick();
    EXPECT_EQ(w.worker->buffer().size(), c.left);
    EXPECT_EQ(w.collector.requests().size(), c.requests);
    EXPECT_EQ(w.worker->transport().counters().batches_dropped, c.dropped);
    // Each dropped batch must give exactly one warning, and a kept batch none.
    EXPECT_EQ(capture.sink().find("dropped remote log batch").size(), c.dropped);
    // Holds for the dropped batches too: post_batch returns false after a drop, even though the
    // buffer is then empty.
    EXPECT_TRUE(w.worker->backing_off());
  }
}

TEST(RemoteLogsUploader, TransientFailuresAreCappedPerBatch) {
  World w({}, 503);
  w.offer(130);
  w.worker->on_records();  // first full batch fails: back off
  EXPECT_TRUE(w.worker->backing_off());
  // Starts at 1 because on_records already made the first failed post. Nine ticks bring the count
  // to ten, and the tenth failure drops the batch.
  for (int tick = 1; tick < kMaxTransientFailures; ++tick) w.worker->on_tick();
  // 130 - 128 = 2. The drop itself returns false, so these two are not posted within the same
  // tick.
  EXPECT_EQ(w.worker->buffer().size(), 2u);  // the stuck batch of 128 is gone, the rest waits
  EXPECT_EQ(w.worker->transport().counters().records_dropped, 128u);
}

TEST(RemoteLogsUploader, ThreeHundredRecordsGoAsTwoFullBatchesThenTheRestAtTheNextTick) {
  World w({});
  w.offer(300);
  w.worker->on_records();
  // Arriving records go out only as full batches: 300 gives two of 128 and leaves 44 for a tick.
  EXPECT_EQ(w.batch_sizes(), (std::vector<int>{128, 128}));
  EXPECT_EQ(w.worker->buffer().size(), 44u);
  w.worker->on_tick();
  EXPECT_EQ(w.batch_sizes(), (std::vector<int>{128, 128, 44}));
}

TEST(RemoteLogsUploader, NoTokenMeansNoRequest) {
  World w({});
  w.token.clear();
  w.offer(200);
  // 200 records are more than a full batch, so this call would post if there were a token.
  w.worker->on_records();
  w.worker->on_tick();
  EXPECT_TRUE(w.collector.requests().empty());
  // A missing token is not counted as a failed post, so nothing is dropped however often it
  // happens.
  EXPECT_EQ(w.worker->buffer().size(), 200u);
}

TEST(RemoteLogsUploader, ClosingDrainsTheBuffer) {
  for (const bool working : {true, false}) {
    SCOPED_TRACE(working);
    World w({}, working ? 200 : 503);
    const auto token = w.token;
    w.token.clear();  // keep the 200 records in the buffer first
    w.offer(200);
    w.worker->on_records();
    // Given back before the drain, which could not send anything without it.
    w.token = token;
    w.channel->close();
    w.worker->final_drain();
    EXPECT_TRUE(w.worker->buffer().empty());
    if (working) {
      EXPECT_EQ(w.batch_sizes(), (std::vector<int>{128, 72}));
    } else {
      // The first failed batch ends the posting: the other 72 records are never tried, yet the
      // buffer must still end up empty.
      EXPECT_EQ(w.batch_sizes(), (std::vector<int>{128, 128, 128, 128}));  // one batch, its 4 attempts
    }
  }
}

TEST(RemoteLogsUploader, RuntimeDriverTicksPostsAndEndsWhenTheChannelCloses) {
  World w({});
  boost::asio::io_context io;
  runtime::BlockingPool pool(2);
  w.offer(5, Level::Warn);
  // Closed before the worker is spawned, so its task has an end to reach and io.run() can return.
  // The five records queued earlier must still be delivered.
  w.channel->close();
  spawn_remote_log_worker(io.get_executor(), pool, w.worker, runtime::CancellationToken());
  io.run();  // returns once the worker task has ended
  EXPECT_EQ(w.batch_sizes(), (std::vector<int>{5}));
}

}  // namespace
}  // namespace duskline::remote_logs
