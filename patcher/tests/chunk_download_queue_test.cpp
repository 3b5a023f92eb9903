// The queue's admission, completion and release rules, the delivery of
// segments and the batch task's paths that need no network.

#include <gtest/gtest.h>

#include <thread>

#include "patcher/patch/download/chunk_download_queue/queue.hpp"
#include "patcher/patch/download/chunk_download_queue/worker.hpp"
#include "patcher/tests/chunk_download_test_support.hpp"
#include "runtime/log.hpp"
#include "runtime/sync/block_on.hpp"
#include "testing/support/temp_dir.hpp"

namespace {
using namespace chunk_download_test;
using namespace std::chrono_literals;
using patcher::patch::PatcherError;
using patcher::patch::ManifestChunkIndexEntry;

constexpr std::int32_t kMiB = 1024 * 1024;

// An index of chunks with ids 1..n, all in bundle 1 of group 1.
std::shared_ptr<const patcher::patch::ManifestChunkIndex> index_of_sizes(const std::vector<std::int32_t>& sizes) {
  std::vector<ManifestChunkIndexEntry> entries;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The compressed size is half the uncompressed size and the offset advances by that half, so
    // the chunks lie back to back: sizes {10, 10, 10} give offsets 0, 5 and 10.
    entries.push_back({static_cast<std::int64_t>(i + 1), 1, offset, sizes[i] / 2, sizes[i], 1});
    offset += static_cast<std::uint64_t>(sizes[i] / 2);
  }
  return std::make_shared<const patcher::patch::ManifestChunkIndex>(std::move(entries));
}

std::vector<std::int64_t> ids(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (auto i = first; i <= last; ++i) out.push_back(i);
  return out;
}

struct QueueRig {
  Rig rig{{{1, {"http://127.0.0.1:9"}}}};
  cdq::ChunkDownloadQueueOwner make(std::shared_ptr<const patcher::patch::ManifestChunkIndex> index,
                                    std::vector<std::int64_t> list, std::uint64_t max, std::uint64_t low) {
    auto config = Rig::config(max);
    // Rig::config() sets the low mark to a quarter of the limit. It is overwritten here so that a
    // test can choose the two independently, even a low mark above the limit.
    config.low_queue_bytes = low;
    return cdq::ChunkDownloadQueue::create(rig.services(std::move(index)), std::move(list), rig.execution, config);
  }
};

TEST(FindChunkEntry, UnknownAndOversizedChunksHaveTheirTexts) {
  std::vector<ManifestChunkIndexEntry> entries = {{-1, 1, 0, 1, -5, 1}, {7, 1, 0, 1, 1, 1}};
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return static_cast<std::uint64_t>(a.chunk_id) < static_cast<std::uint64_t>(b.chunk_id);
  });
  const patcher::patch::ManifestChunkIndex index(entries);
  // Messages show an id as sixteen upper-case hex digits of its unsigned value, so 255 ends in FF
  // and -1 is all F. The entry for -1 is found but refused, because its size of -5 has no unsigned
  // form.
  EXPECT_EQ(cdq::find_chunk_entry(index, 255).error().to_string(),
            "Invalid state: Missing chunk metadata for 00000000000000FF");
  EXPECT_EQ(cdq::find_chunk_entry(index, -1).error().to_string(),
            "Invalid data: Chunk size overflow for FFFFFFFFFFFFFFFF");
  EXPECT_EQ(cdq::find_chunk_entry(index, 7)->uncompressed_size, 1u);
}

// Makes one request_chunk() call on a fresh queue for each case. Chunks are admitted in list order
// while the free room is at least the low mark, and each must fit into the room left. A queue
// without bytes takes a chunk whatever its size, and a limit of 0 means no limit.
TEST(ChunkDownloadQueueAdmission, RoomAndFitRules) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> sizes;
    std::vector<std::int64_t> list;
    std::uint64_t max;
    std::uint64_t low;
    bool added;
    std::uint64_t queued;
    std::uint64_t next_index;
  };
  const std::vector<std::int32_t> mib_chunks(300, kMiB);
  // With a 256 MiB limit and a 64 MiB low mark, 192 chunks leave exactly 64 MiB, still enough for
  // one more; at 193 only 63 MiB are left and admission stops. With a low mark above the limit,
  // the first chunk gets in only because the queue is empty. Two zero-sized chunks keep it at zero
  // bytes, so the 1 MiB chunk after them is the one that stops admission.
  const std::vector<Case> cases = {
      {"empty list", mib_chunks, {}, 256ull * kMiB, 64ull * kMiB, false, 0, 0},
      {"defaults, 1 MiB chunks", mib_chunks, ids(1, 300), 256ull * kMiB, 64ull * kMiB, true, 193, 193},
      {"no limit admits everything", mib_chunks, ids(1, 300), 0, 64ull * kMiB, true, 300, 300},
      {"low 0 fills to the limit", mib_chunks, ids(1, 300), 10ull * kMiB, 0, true, 10, 10},
      {"low above max: one chunk", mib_chunks, ids(1, 300), 10ull * kMiB, 20ull * kMiB, true, 1, 1},
      {"zero-sized chunks do not end it", {0, 0, kMiB, kMiB}, ids(1, 4), 10ull * kMiB, 20ull * kMiB, true, 3, 3},
      {"a chunk over the limit fits an empty queue", {300 * kMiB}, {1}, 256ull * kMiB, 64ull * kMiB, true, 1, 1},
      {"but not behind another", {kMiB, 300 * kMiB}, {1, 2}, 256ull * kMiB, 64ull * kMiB, true, 1, 1},
      {"unknown and repeated ids are skipped", {kMiB, kMiB}, {1, 99, 1, 2}, 0, 0, true, 2, 4},
  };
  for (const auto& c : cases) {
    QueueRig q;
    auto owner = q.make(index_of_sizes(c.sizes), c.list, c.max, c.low);
    EXPECT_EQ(owner->request_chunk(), c.added) << c.name;
    const auto s = owner->snapshot();
    EXPECT_EQ(s.queued_chunk_count, c.queued) << c.name;
    EXPECT_EQ(s.pending_chunk_count, c.queued) << c.name;
    // The index counts list entries passed over, not chunks admitted: {1, 99, 1, 2} queues two
    // chunks yet ends at 4. A chunk that does not fit is not passed over, so it is the next one to
    // be tried.
    EXPECT_EQ(s.next_external_index, c.next_index) << c.name;
  }
}

TEST(ChunkDownloadQueueAdmission, ClaimedChunksKeepTheirRoomUntilTheirBytesAreFreed) {
  QueueRig q;
  auto owner = q.make(index_of_sizes(std::vector<std::int32_t>(300, kMiB)), ids(1, 300), 256ull * kMiB, 64ull * kMiB);
  std::vector<patcher::events::event::ChunkRequested> events;
  auto registration = q.rig.events->insert(patcher::events::make_handler([&](const patcher::events::PatchEvent& e) {
    if (const auto* r = std::get_if<patcher::events::event::ChunkRequested>(&e)) events.push_back(*r);
  }));
  ASSERT_TRUE(owner->request_chunk());
  ASSERT_EQ(events.size(), 193u);
  EXPECT_EQ(events.back().queued_bytes, 193ull * kMiB);
  EXPECT_EQ(events.back().queued_chunks, 193u);
  EXPECT_FALSE(owner->request_chunk());  // no room: 63 MiB free < 64 MiB
  for (std::int64_t id = 1; id <= 5; ++id) EXPECT_TRUE(owner->claim_queued(id));
  EXPECT_FALSE(owner->claim_queued(2));
  // Readers waiting for a chunk, or holding it, still take its room.
  EXPECT_FALSE(owner->request_chunk());
  auto s = owner->snapshot();
  EXPECT_EQ(s.queued_chunk_count, 188u);
  EXPECT_EQ(s.claimed_chunk_count, 5u);
  EXPECT_EQ(s.claimed_uncompressed_bytes, 5ull * kMiB);
  // Each way a claimed chunk's bytes go frees its room, and admission moves
  // on into it: the last holder's release, a failure, a reader leaving
  // without the bytes.
  auto held = owner->store_and_take(1, std::make_shared<const patcher_download::ByteVector>(kMiB, 1));
  // Storing chunk 1 made the caller its first holder and this call adds another, so two releases
  // are needed before the bytes go.
  auto second_holder = owner->take_downloaded(1);
  owner->release_downloaded(held);
  EXPECT_EQ(owner->snapshot().next_external_index, 193u);  // one holder left
  // The last release frees 1 MiB. Use falls to 192 MiB, the 64 MiB left meet the low mark, and
  // release_downloaded() itself admits one more chunk without a call to request_chunk().
  owner->release_downloaded(second_holder);
  EXPECT_EQ(owner->snapshot().next_external_index, 194u);
  // Unlike the last release, a failure only frees the room. The true result of the next
  // request_chunk() shows it: had admission already run, 63 MiB would be free and nothing could be
  // added.
  owner->fail_chunks(2, PatcherError::invalid_state("broken"));
  EXPECT_TRUE(owner->request_chunk());  // as the next waiting reader does
  EXPECT_EQ(owner->snapshot().next_external_index, 195u);
  owner->release_queued(3);
  s = owner->snapshot();
  EXPECT_EQ(s.next_external_index, 196u);
  EXPECT_EQ(s.claimed_chunk_count, 2u);
  EXPECT_EQ(s.queued_uncompressed_bytes + s.claimed_uncompressed_bytes, 193ull * kMiB);
  // Cancellation lets go of the claims too.
  owner->update_waiters();
  s = owner->snapshot();
  EXPECT_EQ(s.claimed_chunk_count, 0u);
  EXPECT_EQ(s.claimed_uncompressed_bytes, 0u);
}

// fail_chunks() completes a waiter that already exists and also leaves the error for readers who
// come later. Chunk 1 covers the first case and chunk 2 the second.
TEST(ChunkDownloadQueue, FailuresReachWaitersAndLaterReadersAlike) {
  QueueRig q;
  auto owner = q.make(index_of_sizes({10, 10}), {1, 2}, 0, 0);
  ASSERT_TRUE(owner->request_chunk());
  auto waiter = owner->waiter_for(1);
  owner->fail_chunks(1, PatcherError::invalid_state("broken"));
  owner->fail_chunks(2, PatcherError::invalid_state("gone"));
  EXPECT_EQ(waiter->state(), cdq::ChunkWaiter::kFailed);
  EXPECT_EQ(waiter->error()->to_string(), "Invalid state: broken");
  // A second failure does not replace the first.
  owner->fail_chunks(1, PatcherError::invalid_state("later"));
  EXPECT_EQ(waiter->error()->to_string(), "Invalid state: broken");
  // Chunk 2 failed before anyone waited for it.
  auto got = patcher::patch::executor::download_chunk(*owner.queue(), 2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "Invalid state: gone");
  EXPECT_EQ(owner->snapshot().queued_chunk_count, 0u);
}

TEST(ChunkDownloadQueue, TheLastHolderReleasesAChunk) {
  QueueRig q;
  auto owner = q.make(index_of_sizes({10}), {1}, 0, 0);
  ASSERT_TRUE(owner->request_chunk());
  auto bytes = std::make_shared<const patcher_download::ByteVector>(10, 1);
  auto first = owner->store_and_take(1, bytes);
  // This store drops its own bytes, returns the handle of the entry already there and counts as
  // another holder. The chunk stays in the queued count until both holders have released it.
  auto second = owner->store_and_take(1, std::make_shared<const patcher_download::ByteVector>(10, 2));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second);  // an existing entry is never replaced
  EXPECT_EQ(first->bytes, bytes);
  owner->release_downloaded(first);
  EXPECT_TRUE(owner->is_downloaded(1));
  EXPECT_EQ(owner->snapshot().queued_chunk_count, 1u);
  owner->release_downloaded(second);
  EXPECT_FALSE(owner->is_downloaded(1));
  EXPECT_EQ(owner->snapshot().queued_chunk_count, 0u);
}

// Four threads release the same chunk at once, and the next round stores it anew. If none of them
// saw itself as the last holder, the entry would stay behind and the check after the joins would
// fail.
TEST(ChunkDownloadQueue, HoldersReleasingAtOnceFreeTheChunkExactlyOnce) {
  QueueRig q;
  auto owner = q.make(index_of_sizes({10}), {1}, 0, 0);
  for (int round = 0; round < 200; ++round) {
    auto bytes = std::make_shared<const patcher_download::ByteVector>(10, 1);
    std::vector<cdq::DownloadedChunkHandle> held;
    for (int i = 0; i < 4; ++i) held.push_back(owner->store_and_take(1, bytes));
    std::vector<std::thread> releasers;
    // Each thread has its own copy of the handle, and held keeps more copies until the round ends.
    // The chunk is gone at the check all the same, so calls to release_downloaded() count, not
    // surviving copies.
    for (auto& h : held) releasers.emplace_back([&owner, h] { owner->release_downloaded(h); });
    for (auto& t : releasers) t.join();
    ASSERT_FALSE(owner->is_downloaded(1)) << round;
  }
}

TEST(ChunkDownloadQueue, CancellationFailsEveryWaiterAndClearsTheQueue) {
  QueueRig q;
  auto owner = q.make(index_of_sizes({10, 10, 10}), {1, 2, 3}, 0, 0);
  ASSERT_TRUE(owner->request_chunk());
  auto w1 = owner->waiter_for(1);
  auto w2 = owner->waiter_for(2);
  owner->update_waiters();
  EXPECT_EQ(w1->error()->to_string(), "Operation cancelled");
  EXPECT_EQ(w2->error()->to_string(), "Operation cancelled");
  const auto s = owner->snapshot();
  EXPECT_EQ(s.queued_chunk_count, 0u);
  EXPECT_EQ(s.pending_chunk_count, 0u);
  EXPECT_EQ(s.next_external_index, 0u);
  EXPECT_TRUE(owner->request_chunk());  // admission starts again at the front
}

TEST(ChunkDownloadQueue, ShutdownLeavesNothingRunningAndFailsLateReaders) {
  QueueRig q;
  std::weak_ptr<cdq::ChunkDownloadQueue> probe;
  std::shared_ptr<cdq::ChunkDownloadQueue> reader_handle;
  {
    auto owner = q.make(index_of_sizes({10, 10}), {1, 2}, 0, 0);
    owner->start();
    probe = owner.queue();
    reader_handle = owner.queue();
  }
  // The owner is gone, but reader_handle keeps the queue object alive, so the call is valid. It
  // must end with an error rather than wait for a download that will not come.
  auto late = patcher::patch::executor::download_chunk(*reader_handle, 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "Operation cancelled");
  reader_handle.reset();
  EXPECT_TRUE(probe.expired());
  // A count of 1 means that only the rig still shares the scheduler, and the same holds for the
  // engine below. A task left running with a share of its own would raise it.
  EXPECT_EQ(q.rig.scheduler.use_count(), 1);
  EXPECT_EQ(q.rig.engine.use_count(), 1);
}

TEST(ChunkDownloadQueue, DiagnosticsReportTheStateAtOnceAndThenPeriodically) {
  runtime::log::CaptureScope capture;
  QueueRig q;
  auto config = Rig::config(0);
  config.settings.queue_diag = true;
  // During the sleep of 150 ms one immediate report and about three periodic ones, at 40, 80 and
  // 120 ms, are due. Asking for just two leaves slack for a slow machine.
  config.settings.queue_diag_interval_ms = 40;
  {
    auto owner = cdq::ChunkDownloadQueue::create(q.rig.services(index_of_sizes({10, 20})), {1, 2, 99}, q.rig.execution,
                                                 config);
    // Admission runs before start() so that the first report already shows both chunks: 10 + 20
    // gives the 30 bytes checked below. The unknown id 99 adds no bytes, yet it counts in the list
    // position and in the total of 3.
    ASSERT_TRUE(owner->request_chunk());
    owner->start();
    std::this_thread::sleep_for(150ms);
  }
  const auto reports = capture.sink().find("Chunk download queue state");
  ASSERT_GE(reports.size(), 2u);
  std::vector<std::string> names;
  for (const auto& f : reports[0].fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "queued_uncompressed_bytes", "queued_compressed_bytes", "queued_chunk_count",
                       "pending_chunk_count", "pending_uncompressed_bytes", "pending_compressed_bytes",
                       "pending_bundle_count", "downloaded_chunks", "cached_bytes", "outstanding_requests",
                       "outstanding_compressed_bytes", "next_external_index", "external_total", "max_queue_bytes",
                       "low_queue_bytes"}));
  EXPECT_EQ(reports[0].target, "patcher::patch::executor::chunk_download_queue::queue::diagnostics");
  EXPECT_EQ(reports[0].field_value("queued_uncompressed_bytes"), "30");
  EXPECT_EQ(reports[0].field_value("next_external_index"), "3");
  EXPECT_EQ(reports[0].field_value("external_total"), "3");
}

TEST(ChunkDownloadQueue, CachedChunksAreNotDownloadedAndReadersTakeThemFromTheCache) {
  QueueRig q;
  testing_support::TempDir dir{"orv-chunk-queue-cache"};
  auto cache = runtime::sync::block_on(
      patcher::patch::chunk_cache::PatchChunkCache::create(*q.rig.pool, platform::posix_file_system(), dir.path(), q.rig.execution));
  ASSERT_TRUE(cache);
  auto bytes = std::make_shared<const patcher_download::ByteVector>(10, 7);
  ASSERT_TRUE(runtime::sync::block_on((*cache)->write_chunk(2, bytes, 10)));
  std::weak_ptr<patcher::patch::chunk_cache::PatchChunkCache> cache_probe = *cache;
  {
    auto config = Rig::config(0);
    auto owner = cdq::ChunkDownloadQueue::create(q.rig.services(index_of_sizes({10, 10}), *cache), {1, 2},
                                                 q.rig.execution, config);
    cache->reset();  // the queue's share is the only one now
    ASSERT_TRUE(owner->request_chunk());
    EXPECT_EQ(owner->snapshot().queued_chunk_count, 1u);  // chunk 2 is cached
    EXPECT_EQ(owner->snapshot().next_external_index, 2u);
    // Chunk 2 was not queued and start() is not called, so the bytes can only come from the cache.
    // Taking them makes an entry in memory that needs a release, just like a downloaded chunk,
    // while the cached copy stays.
    auto got = patcher::patch::executor::download_chunk(*owner.queue(), 2);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(*(*got)->bytes, *bytes);
    EXPECT_TRUE(owner->is_downloaded(2));
    owner->release_downloaded(*got);
    EXPECT_FALSE(owner->is_downloaded(2));
    EXPECT_EQ(owner->snapshot().cached_bytes, 10u);
  }
  EXPECT_TRUE(cache_probe.expired());  // gone with the queue, and its file with it
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- delivery ------------------------------------------------------------

patcher_download::SegmentBytes pieces(const std::vector<std::vector<std::uint8_t>>& parts) {
  patcher_download::SegmentBytes out;
  for (const auto& p : parts) out.push_back({std::make_shared<const patcher_download::ByteVector>(p.begin(), p.end()), 0, p.size()});
  return out;
}

TEST(DeliverSegment, SendsEachChunkOnceWithItsSizeChecked) {
  auto [sender, receiver] = cdq::CompletionChannel::create(16);
  cdq::BatchDeliveryState state(sender, {{5, 6}, {-1, 2}});
  // The state has its own share of the sender, so this one and state.sender both have to go before
  // the final receive() can report the end. With one left it would wait for more.
  sender.reset();
  // Three buffers arrive as one.
  ASSERT_TRUE(cdq::deliver_segment(state, 5, pieces({{1, 2}, {3}, {4, 5, 6}})));
  EXPECT_TRUE(cdq::deliver_segment(state, 5, pieces({{9, 9, 9, 9, 9, 9}})));  // second copy dropped
  EXPECT_EQ(cdq::deliver_segment(state, 7, pieces({{1}})).error().to_string(),
            "invalid request: segment 0000000000000007 missing expected size");
  EXPECT_EQ(cdq::deliver_segment(state, static_cast<std::uint64_t>(-1), pieces({{1}})).error().to_string(),
            "invalid request: segment ffffffffffffffff expected 2 bytes but got 1 bytes");
  EXPECT_EQ(state.delivered_copy(), (std::set<std::int64_t>{5}));
  state.sender.reset();
  auto first = receiver.receive();
  ASSERT_TRUE(first && first->result);
  EXPECT_EQ(first->chunk_id, 5);
  EXPECT_EQ(**first->result, (patcher_download::ByteVector{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(receiver.receive().has_value());
}

TEST(DeliverSegment, AGoneQueueEndsTheRequestAsCancelled) {
  auto [sender, receiver] = cdq::CompletionChannel::create(16);
  cdq::BatchDeliveryState state(sender, {{5, 1}});
  // With the receiver gone no send can succeed. deliver_segment() turns that into an error spelled
  // in lower case, whereas send_completion() simply returns false.
  receiver.reset();
  EXPECT_EQ(cdq::deliver_segment(state, 5, pieces({{1}})).error().to_string(), "operation cancelled");
  std::vector<cdq::BatchChunk> chunks = {{1, 0, 0, 1, 1}, {2, 0, 1, 1, 1}};
  cdq::fail_undelivered_chunks(chunks, {}, PatcherError::cancelled(), sender, std::nullopt);  // walks on
  EXPECT_FALSE(cdq::send_completion({1, std::unexpected(PatcherError::cancelled())}, sender, 250));
}

TEST(SendCompletion, AStalledSendWarnsOnceAndThenCompletes) {
  // The single slot is filled at once, so the second send has to wait. The drain thread begins
  // after 1 s, when about four waits of 250 ms have run out, yet one warning is logged and the
  // completion still goes through.
  auto [sender, receiver] = cdq::CompletionChannel::create(1);
  ASSERT_TRUE(sender.send({1, std::unexpected(PatcherError::cancelled())}));
  runtime::log::CaptureScope capture;
  std::thread drain([&receiver] {
    std::this_thread::sleep_for(1s);
    while (receiver.receive()) {
    }
  });
  EXPECT_TRUE(cdq::send_completion({2, std::unexpected(PatcherError::cancelled())}, sender, 250));
  const auto warnings = capture.sink().find("Completion send stalled; waiting");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_value("chunk_id"), "2");
  EXPECT_EQ(warnings[0].field_value("timeout_ms"), "250");
  // The drain loop ends only when the last sender is gone, so the reset has to come before the
  // join.
  sender.reset();
  drain.join();
}

// The 5xx statuses tried here, 429 and a body cut short count; 403, 404, invalid data and a
// cancellation do not. Context layers are looked through, so a 502 wrapped twice still decides the
// answer.
TEST(CountsAgainstEndpoint, OnlyTransportFailuresAndServerStatuses) {
  namespace failure = patcher::patch::download_failure;
  auto status = [](std::uint16_t code) { return PatcherError(PatcherError::Download{{failure::HttpStatus{code, "u"}}}); };
  EXPECT_TRUE(cdq::counts_against_endpoint(status(503)));
  EXPECT_TRUE(cdq::counts_against_endpoint(status(500)));
  EXPECT_TRUE(cdq::counts_against_endpoint(status(429)));
  EXPECT_FALSE(cdq::counts_against_endpoint(status(404)));
  EXPECT_FALSE(cdq::counts_against_endpoint(status(403)));
  EXPECT_TRUE(cdq::counts_against_endpoint(PatcherError(PatcherError::Download{{failure::HttpBodyRead{"cut"}}})));
  EXPECT_TRUE(cdq::counts_against_endpoint(PatcherError::with_context("a", PatcherError::with_context("b", status(502)))));
  EXPECT_FALSE(cdq::counts_against_endpoint(PatcherError::invalid_data("x")));
  EXPECT_FALSE(cdq::counts_against_endpoint(PatcherError::cancelled()));
}

// ---- batch task paths without a request ---------------------------------

struct BatchRig {
  Rig rig{{{1, {"http://127.0.0.1:9"}}}};
  std::shared_ptr<cdq::BatchDownloadContext> context = std::make_shared<cdq::BatchDownloadContext>();
  cdq::CompletionChannel::Receiver receiver;
  BatchRig() {
    // The tests read completions after the call to download_batch(), not during it, so the channel
    // must have room for a whole batch. The 64 slots are ample for batches of up to three chunks.
    auto [sender, r] = cdq::CompletionChannel::create(64);
    receiver = std::move(r);
    context->completion_sender = std::move(sender);
    context->engine = std::make_shared<patcher_download::DownloadEngine>(rig.engine->derive(context->cancel));
    context->scheduler = rig.scheduler;
    context->digests = patcher_download::system_chunk_digests();
    context->chunking_version = kVersion;
    context->backoff = {0.001, 0.001};
  }
  eg::EndpointSelection select() {
    // The reservation counts as a request in flight until it is released. download_batch() takes
    // over that duty, and endpoint_idle() checks it. std::get throws if the scheduler answers with
    // anything but a selection.
    auto r = rig.scheduler->reserve(1, 10);
    return std::get<eg::EndpointSelection>(std::move(*r));
  }
  // Every completion, once the task and the context have let go of the channel.
  std::vector<std::pair<std::int64_t, std::string>> completions() {
    // The context's sender would keep the channel open and the loop below waiting, so it is
    // dropped first. Afterwards the context can send nothing more, hence one call per rig.
    context->completion_sender.reset();
    std::vector<std::pair<std::int64_t, std::string>> out;
    while (auto c = receiver.receive()) out.emplace_back(c->chunk_id, c->result ? "ok" : c->result.error().to_string());
    return out;
  }
  bool endpoint_idle() const {
    return rig.scheduler->endpoint_state("http://127.0.0.1:9")->in_flight_requests == 0;
  }
};

// The chunks lie back to back with 10 compressed bytes each: three ids give offsets 0, 10 and 20
// within one range of 30 bytes. The ids are not checked, so a test can pass duplicates or none at
// all.
cdq::DownloadBatch batch_of(std::vector<std::int64_t> ids) {
  cdq::DownloadBatch batch;
  batch.bundle_id = 0x1234;
  batch.endpoint_group_id = 1;
  batch.ranges.push_back({0, 10 * ids.size()});
  for (std::size_t i = 0; i < ids.size(); ++i) batch.chunks.push_back({ids[i], 0, 10 * i, 10, 20});
  batch.total_compressed_bytes = 10 * ids.size();
  return batch;
}

TEST(DownloadBatch, EmptyAndDuplicateBatchesEndBeforeAnyAttempt) {
  BatchRig empty;
  runtime::log::CaptureScope capture;
  cdq::download_batch(batch_of({}), empty.select(), empty.context);
  EXPECT_TRUE(empty.completions().empty());
  EXPECT_TRUE(empty.endpoint_idle());

  BatchRig dup;
  cdq::download_batch(batch_of({4, 5, 4}), dup.select(), dup.context);
  const std::string text = "Invalid state: Duplicate chunk 0000000000000004 in download batch";
  // Every entry gets a completion, in batch order. Chunk 5 fails along with the duplicate, and
  // chunk 4 is reported twice because it is listed twice.
  EXPECT_EQ(dup.completions(), (std::vector<std::pair<std::int64_t, std::string>>{{4, text}, {5, text}, {4, text}}));
  EXPECT_TRUE(dup.endpoint_idle());
  EXPECT_FALSE(capture.sink().contains("Starting chunk download batch"));
}

TEST(DownloadBatch, ValidationFailuresAreRetriedThenGiveEveryChunkTheError) {
  BatchRig b;
  // Version 0 is refused before a request is made, which is why the log entries checked below have
  // no real URL and no request id.
  b.context->chunking_version = 0;
  b.context->max_retries = 2;
  runtime::log::CaptureScope capture;
  cdq::download_batch(batch_of({1, 2}), b.select(), b.context);
  const std::string text = "Invalid data: Invalid chunking version for download verification";
  EXPECT_EQ(b.completions(), (std::vector<std::pair<std::int64_t, std::string>>{{1, text}, {2, text}}));
  // The first attempt and two retries make three attempts, each logged. The chunks get the error
  // once, after the last of them.
  EXPECT_EQ(capture.sink().find("Chunk download batch attempt failed").size(), 3u);
  for (const auto& e : capture.sink().find("Chunk download batch attempt failed")) {
    EXPECT_EQ(e.field_value("url"), "unknown");
    EXPECT_FALSE(e.field_value("request_id").has_value());
  }
  EXPECT_EQ(capture.sink().find("Chunk download batch failed").size(), 1u);
  EXPECT_TRUE(b.endpoint_idle());
  EXPECT_EQ(b.context->outstanding_requests.load(), 0u);
}

TEST(DownloadBatch, ARetryWithoutAnEndpointGroupEndsAtOnce) {
  BatchRig b;
  b.context->chunking_version = 0;  // the first attempt fails
  // The selection still comes from rig.scheduler, which knows group 1, so the first attempt can
  // run. The retry asks the context's scheduler, whose map is empty, and that error takes the
  // place of the validation error in the completion.
  b.context->scheduler = std::make_shared<eg::EndpointGroupScheduler>(eg::EndpointGroupMap{});
  runtime::log::CaptureScope capture;
  cdq::download_batch(batch_of({1}), b.select(), b.context);
  EXPECT_EQ(b.completions(), (std::vector<std::pair<std::int64_t, std::string>>{
                                 {1, "Invalid state: Missing endpoint group 1 for download"}}));
  EXPECT_EQ(capture.sink().find("Chunk download batch attempt failed").size(), 1u);
}

TEST(DownloadBatch, ACancelledQueueReleasesTheGivenSelection) {
  BatchRig b;
  // The token is cancelled before the call, so the batch makes no use of its selection, but it
  // must still hand it back and complete both chunks.
  b.context->cancel.cancel();
  cdq::download_batch(batch_of({1, 2}), b.select(), b.context);
  EXPECT_EQ(b.completions(), (std::vector<std::pair<std::int64_t, std::string>>{{1, "Operation cancelled"},
                                                                                {2, "Operation cancelled"}}));
  EXPECT_TRUE(b.endpoint_idle());
}

TEST(ChunkDownloadQueue, ReadersRacingTheOwnersShutdownEndCleanly) {
  QueueRig q;
  testing_support::TempDir dir{"orv-chunk-queue-race"};
  auto cache = runtime::sync::block_on(
      patcher::patch::chunk_cache::PatchChunkCache::create(*q.rig.pool, platform::posix_file_system(), dir.path(), q.rig.execution));
  ASSERT_TRUE(cache);
  auto bytes = std::make_shared<const patcher_download::ByteVector>(10, 7);
  // With chunk 2 in the cache the readers succeed without a network. The test keeps its own share
  // of the cache, so one cache serves all 20 rounds.
  ASSERT_TRUE(runtime::sync::block_on((*cache)->write_chunk(2, bytes, 10)));
  for (int round = 0; round < 20; ++round) {
    auto owner = std::make_unique<cdq::ChunkDownloadQueueOwner>(cdq::ChunkDownloadQueue::create(
        q.rig.services(index_of_sizes({10, 10}), *cache), {1, 2}, q.rig.execution, Rig::config(0)));
    auto queue = owner->queue();
    std::atomic<int> reads = 0;
    std::atomic<bool> ended = false;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
      readers.emplace_back([&] {
        while (!ended) {
          auto got = patcher::patch::executor::download_chunk(*queue, 2);
          if (!got) {
            EXPECT_EQ(got.error().to_string(), "Operation cancelled");
            return;
          }
          ++reads;
          queue->release_downloaded(*got);
          queue->snapshot();
        }
      });
    while (reads < 10) std::this_thread::yield();
    // The wait for ten reads makes sure that readers are at work by now. The ended flag is set
    // only after the reset returns, so some calls may reach a queue already shut down, where
    // cancellation is the one error allowed.
    owner.reset();  // shutdown while the readers keep calling
    ended = true;
    for (auto& t : readers) t.join();
  }
}

}  // namespace
