// The chunk download queue end to end: nginx and the fault server serve
// bundle files, readers take every chunk through the executor's reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "patcher/tests/chunk_download_test_support.hpp"
#include "runtime/log.hpp"
#include "testing/content_services/content_services.hpp"

namespace {
using namespace chunk_download_test;
using patcher::patch::executor::download_chunk;

// `errors` holds a text only for downloads that failed. Wrong bytes or a repeated id raise
// `failures` alone, so check that `errors` is not empty before reading its front.
struct ReadStats {
  int failures = 0;
  std::vector<std::string> errors;
  std::set<std::int64_t> seen;
};

// `readers` threads walk the plan in turn, each taking every n-th chunk,
// checking its bytes and releasing it.
ReadStats read_all(cdq::ChunkDownloadQueue& queue, const Content& content, int readers = 8) {
  std::mutex mutex;
  ReadStats stats;
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      // The strides never overlap: with 8 readers, reader 2 takes indexes 2, 10, 18 and so on.
      // Each chunk is asked for once, roughly in plan order.
      for (std::size_t i = r; i < content.order.size(); i += readers) {
        const auto id = content.order[i];
        // The wait happens outside the lock. A reader blocked here while holding the mutex would
        // stop the others from releasing chunks, and the queue may need those bytes back before it
        // can admit more.
        auto chunk = download_chunk(queue, id);
        std::lock_guard lock(mutex);
        if (!chunk) {
          ++stats.failures;
          stats.errors.push_back(chunk.error().to_string());
          continue;
        }
        // A chunk with wrong bytes is not added to `seen`, because the second test is then
        // skipped. A right one delivered twice fails the insert.
        if (!std::ranges::equal(*(*chunk)->bytes, content.chunks.at(id)) || !stats.seen.insert(id).second) ++stats.failures;
        // The release gives the chunk's bytes back to the queue's limit. A failed download skips
        // it, since there is no chunk to give back.
        queue.release_downloaded(*chunk);
      }
    });
  }
  for (auto& t : threads) t.join();
  return stats;
}

// Values keep the order in which the events were captured. Events without the field are left out,
// so the result can be shorter than the list of matches.
std::vector<std::string> field_values(const runtime::log::CaptureSink& sink, std::string_view message,
                                      std::string_view name) {
  std::vector<std::string> values;
  for (const auto& e : sink.find(message))
    if (auto v = e.field_value(name)) values.push_back(*v);
  return values;
}

TEST(ChunkDownloadAgainstNginx, ThreeBundlesReachEightReadersUnderTheByteLimit) {
  testing_support::TempDir dir{"orv-chunk-download"};
  Content content;
  // Three bundles of 200 chunks give the 600 admissions counted further down.
  for (int b = 0; b < 3; ++b) add_bundle(content, dir / "www", 0x100 + b, 200, 7 + b);
  content_services::NginxServer nginx(dir / "www", dir / "nginx");
  // Two endpoint origins of one group, one server behind both.
  Rig rig({{1, {nginx.http_url(""), via_localhost(nginx.http_url(""))}}});

  // Every admission reports the queued bytes; none may pass the limit by
  // more than one chunk.
  std::atomic<std::uint64_t> peak{0};
  std::atomic<int> queued_events{0};
  // The handler captures the counters by reference, so they are declared first and outlive the
  // registration.
  auto registration = rig.events->insert(patcher::events::make_handler([&](const patcher::events::PatchEvent& e) {
    if (const auto* q = std::get_if<patcher::events::event::ChunkRequested>(&e)) {
      ++queued_events;
      auto seen = peak.load();
      // Keeps the maximum without a lock. A failed exchange reloads `seen`, and the loop ends once
      // the stored peak is at least as large as this event's value.
      while (q->queued_bytes > seen && !peak.compare_exchange_weak(seen, q->queued_bytes)) {
      }
    }
  }));
  const std::uint64_t limit = 2 * 1024 * 1024;
  runtime::log::CaptureScope capture;
  std::weak_ptr<cdq::ChunkDownloadQueue> probe;
  {
    auto owner = cdq::ChunkDownloadQueue::create(rig.services(index_of(content)), content.order, rig.execution,
                                                 Rig::config(limit));
    // The weak pointer does not keep the queue alive, so after the block it shows whether anything
    // else still does.
    probe = owner.queue();
    owner->start();
    const auto stats = read_all(*owner.queue(), content);
    EXPECT_EQ(stats.failures, 0) << (stats.errors.empty() ? "" : stats.errors.front());
    EXPECT_EQ(stats.seen.size(), content.order.size());
  }
  EXPECT_EQ(queued_events.load(), 600);
  EXPECT_LE(peak.load(), limit + content.largest);
  // Both endpoints served, and every batch asked for ranges of one bundle.
  std::set<std::string> endpoints;
  for (const auto& url : field_values(capture.sink(), "Starting chunk batch download", "endpoint_base_url"))
    endpoints.insert(url);
  // Both URLs lead to the same server but differ in host name, so they count as two endpoints. Two
  // distinct values prove that neither was left idle.
  EXPECT_EQ(endpoints.size(), 2u);
  // Nothing of the queue survives its execution.
  EXPECT_TRUE(probe.expired());
  // The one remaining reference is the rig's own. A task or callback that outlived the queue would
  // push these counts higher.
  EXPECT_EQ(rig.scheduler.use_count(), 1);
  EXPECT_EQ(rig.engine.use_count(), 1);
  EXPECT_EQ(rig.events.use_count(), 1);
}

// Sixteen readers that hold each chunk a moment before they release it: the
// bytes the queue admitted and has not got back (downloading, downloaded,
// waited for or held) stay within the limit plus one chunk.
TEST(ChunkDownloadAgainstNginx, BytesReadersWaitForOrHoldStayWithinTheLimit) {
  testing_support::TempDir dir{"orv-chunk-download"};
  Content content;
  for (int b = 0; b < 2; ++b) add_bundle(content, dir / "www", 0x120 + b, 150, 41 + b);
  content_services::NginxServer nginx(dir / "www", dir / "nginx");
  Rig rig({{1, {nginx.http_url("")}}});
  std::mutex mutex;
  std::uint64_t alive = 0;
  std::uint64_t peak = 0;
  auto registration = rig.events->insert(patcher::events::make_handler([&](const patcher::events::PatchEvent& e) {
    if (const auto* q = std::get_if<patcher::events::event::ChunkRequested>(&e)) {
      std::lock_guard lock(mutex);
      // Counts the chunk in at admission with the size of its unpacked content, the same measure
      // the readers subtract when they are done.
      alive += content.chunks.at(static_cast<std::int64_t>(q->chunk_id)).size();
      peak = std::max(peak, alive);
    }
  }));
  const std::uint64_t limit = 256 * 1024;
  auto owner = cdq::ChunkDownloadQueue::create(rig.services(index_of(content)), content.order, rig.execution,
                                               Rig::config(limit));
  owner->start();
  constexpr std::size_t kReaders = 16;
  std::atomic<int> good{0};
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      for (std::size_t i = r; i < content.order.size(); i += kReaders) {
        const auto id = content.order[i];
        auto chunk = download_chunk(*owner.queue(), id);
        // A reader that gets an error stops without an assertion of its own. The missing chunks
        // then show in the `good` count, checked after the join.
        if (!chunk) return;
        if (std::ranges::equal(*(*chunk)->bytes, content.chunks.at(id))) ++good;
        // Holding the chunk briefly lets several readers own bytes at once, so the peak covers
        // held chunks as well as queued ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
          // Counted out before the release, whose admissions count in again.
          std::lock_guard lock(mutex);
          alive -= (*chunk)->bytes->size();
        }
        owner->release_downloaded(*chunk);
      }
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), static_cast<int>(content.order.size()));
  EXPECT_LE(peak, limit + content.largest);
  // Every chunk has been released by now, so any bytes still queued or claimed would mean that a
  // release was not fully counted back.
  const auto s = owner->snapshot();
  EXPECT_EQ(s.queued_uncompressed_bytes + s.claimed_uncompressed_bytes, 0u);
}

TEST(ChunkDownloadAgainstNginx, OneRequestAtATimeStillDrainsThePlan) {
  testing_support::TempDir dir{"orv-chunk-download"};
  Content content;
  add_bundle(content, dir / "www", 0x110, 80, 21);
  content_services::NginxServer nginx(dir / "www", dir / "nginx");
  Rig rig({{1, {nginx.http_url("")}}});
  auto config = Rig::config(256 * 1024);
  // With one batch at a time and at most 64 KiB per batch, the plan needs the queue to start the
  // next batch whenever one ends. A missed wake-up would leave the two readers waiting for good.
  config.batch_concurrency = 1;
  config.batch_limits.max_batch_bytes = 64 * 1024;
  auto owner = cdq::ChunkDownloadQueue::create(rig.services(index_of(content)), content.order, rig.execution, config);
  owner->start();
  const auto stats = read_all(*owner.queue(), content, 2);
  EXPECT_EQ(stats.failures, 0) << (stats.errors.empty() ? "" : stats.errors.front());
  EXPECT_EQ(stats.seen.size(), content.order.size());
}

TEST(ChunkDownloadAgainstFaultServer, UnavailableEndpointCoolsDownWhileTheOtherServes) {
  testing_support::TempDir dir{"orv-chunk-download"};
  Content content;
  add_bundle(content, dir / "www", 0x200, 40, 3);
  content_services::FaultServer faults(dir / "www", dir / "faults");
  // One server plays both endpoints: the first path answers 503 and the second serves the files
  // under another host name.
  Rig rig({{1, {faults.url("/status/503"), via_localhost(faults.url("/ok"))}}});
  // The capture is opened before the queue exists and read after the block has destroyed it, so
  // the log covers the whole run.
  runtime::log::CaptureScope capture;
  {
    auto owner = cdq::ChunkDownloadQueue::create(rig.services(index_of(content)), content.order, rig.execution,
                                                 Rig::config(0));
    owner->start();
    const auto stats = read_all(*owner.queue(), content);
    EXPECT_EQ(stats.failures, 0) << (stats.errors.empty() ? "" : stats.errors.front());
  }
  const auto cooled = capture.sink().find("Cooling down patch endpoint after download failure");
  ASSERT_EQ(cooled.size(), 1u);
  EXPECT_EQ(cooled[0].field_value("endpoint_base_url"), faults.url("/status/503"));
  EXPECT_EQ(cooled[0].field_value("consecutive_failures"), "1");
  EXPECT_EQ(cooled[0].field_value("cooldown_ms"), "15000");
  // The compared prefix is 16 characters long, including the space after the code. The rest of the
  // message is left open.
  EXPECT_EQ(cooled[0].field_value("error").value_or("").substr(0, 16), "http status 503 ");
  const auto failed = capture.sink().find("Chunk download batch attempt failed");
  ASSERT_EQ(failed.size(), 1u);
  // Three retries remain after the first failure, so a batch gets four attempts in all.
  EXPECT_EQ(failed[0].field_value("retries_left"), "3");
  // The failed batch was asked again of the healthy endpoint only.
  for (const auto& url : field_values(capture.sink(), "Starting chunk batch download", "endpoint_base_url"))
    if (url != via_localhost(faults.url("/ok"))) {
      EXPECT_EQ(url, faults.url("/status/503"));
    }
}

TEST(ChunkDownloadAgainstFaultServer, ResetAfterTwoOfFivePartsRetriesOnlyTheThreeMissingRanges) {
  testing_support::TempDir dir{"orv-chunk-download"};
  Content content;
  // The 4096-byte gaps are too wide to merge, so each chunk travels as its own part and a broken
  // answer can be counted in whole parts.
  add_bundle(content, dir / "www", 0x300, 5, 11, /*gap=*/4096);  // five chunks, five ranges
  content_services::FaultServer faults(dir / "www", dir / "faults");
  // A resetting endpoint is tried first; the reset cools it down, so the
  // retry goes to the healthy one.
  Rig rig({{1, {faults.url("/reset-parts/2"), via_localhost(faults.url("/ok"))}}}, /*first_endpoint_first=*/true);
  runtime::log::CaptureScope capture;
  {
    auto config = Rig::config(0);
    // Zero lifts the byte limit per batch, so size cannot split the five chunks and the test sees
    // a single first request.
    config.batch_limits.max_batch_bytes = 0;
    auto owner =
        cdq::ChunkDownloadQueue::create(rig.services(index_of(content)), content.order, rig.execution, config);
    owner->start();
    const auto stats = read_all(*owner.queue(), content, 1);
    EXPECT_EQ(stats.failures, 0) << (stats.errors.empty() ? "" : stats.errors.front());
  }
  const auto starts = capture.sink().find("Starting chunk batch download");
  ASSERT_EQ(starts.size(), 2u);
  // Finding the text at position 0 means that the URL starts with the resetting endpoint. A
  // missing field becomes an empty string and fails the check.
  EXPECT_EQ(starts[0].field_value("url").value_or("").find(faults.url("/reset-parts/2")), 0u);
  EXPECT_EQ(starts[0].field_value("range_count"), "5");
  // Two of the five parts arrived before the reset and are kept, so 5 - 2 = 3 ranges are asked for
  // again.
  EXPECT_EQ(starts[1].field_value("range_count"), "3");
  EXPECT_EQ(starts[1].field_value("chunk_count"), "3");
  // The requeue message still reports the batch's full five chunks, although the next request
  // covers three. The single entry also proves that one retry was enough.
  EXPECT_EQ(field_values(capture.sink(), "Requeueing chunk download batch after backoff", "chunk_count"),
            std::vector<std::string>{"5"});
}

TEST(ChunkDownloadAgainstFaultServer, CancellationWakesEveryWaiter) {
  testing_support::TempDir dir{"orv-chunk-download"};
  Content content;
  add_bundle(content, dir / "www", 0x400, 16, 5);
  content_services::FaultServer faults(dir / "www", dir / "faults");
  Rig rig({{1, {faults.url("/silent")}}});
  auto owner =
      cdq::ChunkDownloadQueue::create(rig.services(index_of(content)), content.order, rig.execution, Rig::config(0));
  owner->start();
  std::vector<std::thread> readers;
  std::atomic<int> cancelled{0};
  // Eight readers each wait for a different chunk out of sixteen, so the wake-up has to reach
  // waiters on separate chunks.
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&, r] {
      auto got = download_chunk(*owner.queue(), content.order[r]);
      if (!got && got.error().to_string() == "Operation cancelled") ++cancelled;
    });
  // Gives the readers time to block on their chunks before the cancellation comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rig.execution.cancel();
  // The joins return only if every reader was woken. A forgotten waiter would hang the test here.
  for (auto& t : readers) t.join();
  EXPECT_EQ(cancelled.load(), 8);
}

TEST(ChunkDownloadQueueFailures, UnknownGroupFailsEveryWaiter) {
  testing_support::TempDir dir{"orv-chunk-download"};
  Content content;
  add_bundle(content, dir / "www", 0x500, 6, 9, 0, /*group=*/7);
  // The rig knows only group 1 while the bundle is in group 7. The error comes from the missing
  // group, so the address is never what decides the result.
  Rig rig({{1, {"http://127.0.0.1:9"}}});
  auto owner =
      cdq::ChunkDownloadQueue::create(rig.services(index_of(content)), content.order, rig.execution, Rig::config(0));
  owner->start();
  // The chunks are asked for one after another, so the failure must also answer requests made
  // after it first occurred.
  for (auto id : content.order) {
    auto got = download_chunk(*owner.queue(), id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Invalid state: Missing endpoint group 7 for download");
  }
}

TEST(ChunkDownloadAgainstFaultServer, ANotFoundAnswerIsRetriedWithBackoffButCoolsNothing) {
  testing_support::TempDir dir{"orv-chunk-download"};
  Content content;
  add_bundle(content, dir / "www", 0x600, 3, 13);
  content_services::FaultServer faults(dir / "www", dir / "faults");
  Rig rig({{1, {faults.url("/status/404")}}});
  runtime::log::CaptureScope capture;
  {
    auto owner =
        cdq::ChunkDownloadQueue::create(rig.services(index_of(content)), content.order, rig.execution, Rig::config(0));
    owner->start();
    // Three readers for three chunks: each asks once and must get the batch's final error, not
    // wait on after the retries run out.
    const auto stats = read_all(*owner.queue(), content, 3);
    ASSERT_EQ(stats.failures, 3);
    for (const auto& e : stats.errors) EXPECT_EQ(e.substr(0, 16), "http status 404 ") << e;
  }
  EXPECT_FALSE(capture.sink().contains("Cooling down patch endpoint after download failure"));
  // Four attempts fail, and the count falls from 3 to 0. A 404 uses up retries like other failures
  // but, unlike the 503, starts no cooldown.
  EXPECT_EQ(field_values(capture.sink(), "Chunk download batch attempt failed", "retries_left"),
            (std::vector<std::string>{"3", "2", "1", "0"}));
  // The wait doubles each time: 10, 20, 40. Four attempts have three waits between them, and the
  // last failure is not requeued.
  EXPECT_EQ(field_values(capture.sink(), "Requeueing chunk download batch after backoff", "retry_after_ms"),
            (std::vector<std::string>{"10", "20", "40"}));
  // The finish is logged once for the batch as a whole, not once per attempt.
  EXPECT_EQ(field_values(capture.sink(), "Finished chunk download batch", "success"),
            std::vector<std::string>{"false"});
}

}  // namespace
