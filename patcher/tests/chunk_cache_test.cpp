/*
 * Drives PatchChunkCache over a fake storage on the test's own loop, where writes can be held,
 * made to fail and counted. A write reserves a range in the index, sends the bytes to storage and
 * then records the entry, or frees the range if the storage fails. A read looks up the entry,
 * checks sizes where the caller states one, and fetches the bytes. The tests judge each step by
 * its result, by the storage's counters and by snapshots of the index.
 */
#include "patcher/patch/chunk_cache/cache.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "patcher/tests/chunk_cache_test_support.hpp"

namespace patcher::patch::chunk_cache {
namespace {

using namespace test;
using Ranges = std::vector<FreeRange>;

// Builds an equal error on each call, so a test can inject one and later compare the reported text
// with a fresh one.
PatchChunkCacheError write_error() {
  return PatchChunkCacheError{cache_error::StorageWrite{0, 100, runtime::IoError::from_errno(ENOSPC)}};
}

class ChunkCacheTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // The fake storage takes its executor from the loop, so io has to be declared before it.
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>(io.get_executor());
  std::shared_ptr<PatchChunkCache> cache = PatchChunkCache::with_storage("/unused", storage);

  PatcherResult<void> write(std::int64_t id, SharedBytes data, std::uint32_t uncompressed) {
    return run_on(io, cache->write_chunk(id, std::move(data), uncompressed));
  }
  // Declares the text's own length as the uncompressed size, which lets the chunk pass the size
  // checks of read_chunk_into. A failed assertion leaves only this helper; the test itself goes
  // on.
  void store(std::int64_t id, std::string_view text) {
    ASSERT_TRUE(write(id, bytes_of(text), static_cast<std::uint32_t>(text.size())).has_value());
  }
};

// Polls with a zero timeout. A blocking wait would hang, since the test thread is also the one
// that runs the loop.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

TEST_F(ChunkCacheTest, ConcurrentWritesOfOneChunkStoreItOnce) {
  storage->hold_writes = true;
  auto first = asio::co_spawn(io, cache->write_chunk(7, bytes_of("abc"), 3), asio::use_future);
  auto second = asio::co_spawn(io, cache->write_chunk(7, bytes_of("abc"), 3), asio::use_future);
  // Runs both coroutines as far as they get: the first stops in the held write, and the second
  // finds the chunk in flight and returns.
  io.poll();
  ASSERT_TRUE(ready(second));
  // Success for the second caller means only that someone is storing the chunk. It cannot be read
  // yet, and contains is still false.
  EXPECT_TRUE(second.get().has_value());
  EXPECT_FALSE(ready(first));
  EXPECT_FALSE(cache->contains(7));
  EXPECT_TRUE(cache->index_snapshot().in_flight(7));

  storage->release_writes();
  io.run();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(cache->contains(7));
  EXPECT_EQ(storage->writes, 1);
  // One range of 3 bytes was reserved, not two.
  EXPECT_EQ(cache->index_snapshot().end_offset(), 3u);
}

TEST_F(ChunkCacheTest, AFailedWriteFreesItsRangeAndARetryWritesAgain) {
  storage->fail_next_write = write_error();
  auto failed = write(1, filled(100, 1), 100);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), write_error().to_string());
  // The storage error reaches the caller wrapped in the patcher's own error type, with its text
  // unchanged.
  ASSERT_TRUE(failed.error().is<PatcherError::ChunkCache>());
  auto index = cache->index_snapshot();
  EXPECT_FALSE(index.contains(1));
  EXPECT_FALSE(index.in_flight(1));
  EXPECT_EQ(index.free_ranges(), (Ranges{{0, 100}}));

  // The retry carries other bytes and takes the freed range at 0, so the end stays at 100 instead
  // of moving to 200.
  ASSERT_TRUE(write(1, filled(100, 2), 100).has_value());
  EXPECT_EQ(storage->writes, 2);
  index = cache->index_snapshot();
  EXPECT_EQ(index.find(1), (ChunkCacheEntry{0, 100, 100}));
  EXPECT_TRUE(index.free_ranges().empty());
  EXPECT_EQ(index.end_offset(), 100u);
}

TEST_F(ChunkCacheTest, ASecondWriteOfAStoredChunkKeepsTheFirstBytes) {
  store(1, "first");
  // The second write reports success although its bytes are dropped: a chunk's id alone decides
  // whether it is already stored.
  store(1, "other");
  EXPECT_EQ(storage->writes, 1);
  auto read = run_on(io, cache->read_chunk(1));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(text_of(***read), "first");
}

TEST_F(ChunkCacheTest, EvictedNeighboursMergeAndTheGapIsReusedFirst) {
  ASSERT_TRUE(write(1, filled(100, 1), 100).has_value());
  ASSERT_TRUE(write(2, filled(50, 2), 50).has_value());
  EXPECT_EQ(cache->index_snapshot().find(2)->offset, 100u);
  cache->evict_chunk(1);
  cache->evict_chunk(2);
  // Chunk 1 held 0 to 100 and chunk 2 held 100 to 150, so the two freed ranges touch and become
  // one.
  EXPECT_EQ(cache->index_snapshot().free_ranges(), (Ranges{{0, 150}}));

  ASSERT_TRUE(write(3, filled(120, 3), 120).has_value());
  auto index = cache->index_snapshot();
  EXPECT_EQ(index.find(3)->offset, 0u);
  EXPECT_EQ(index.free_ranges(), (Ranges{{120, 30}}));
  // Eviction does not lower the end. The 120 bytes came out of the free 150, which leaves 30 at
  // offset 120.
  EXPECT_EQ(index.end_offset(), 150u);
}

// A batch from one buffer "aaabbbbccddddd" (chunks 1-4 back to back).
// `stored_first` chunks are in the cache beforehand and `gap` bytes at the
// front of the file are free; the batch's chunks must read back as given and
// use as many writes as there are pieces continuing in file and memory.
TEST_F(ChunkCacheTest, ABatchWritesEachPieceThatContinuesInFileAndMemoryOnce) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> stored_first;
    std::uint64_t gap;  // a free range at the file's front, before the batch
    int writes;
  };
  // With chunk 2 stored at 0 to 4, chunk 1 goes to 4 and chunks 3 and 4 to 7 and 9. They are
  // adjacent in the file, but the bytes of chunk 2 lie between them in memory, hence two writes.
  const Case cases[] = {
      {"all new, at the end", {}, 0, 1},
      {"a stored chunk in the middle splits the memory", {2}, 0, 2},
      {"the first chunk fits a free gap, the rest go to the end", {}, 3, 2},
      {"all stored", {1, 2, 3, 4}, 0, 0},
  };
  const std::string text = "aaabbbbccddddd";
  // Each id with its offset and length in the text; the parts end at 3, 7, 9 and 14.
  const std::vector<std::pair<std::int64_t, std::pair<std::size_t, std::size_t>>> parts{
      {1, {0, 3}}, {2, {3, 4}}, {3, {7, 2}}, {4, {9, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage = std::make_shared<FakeStorage>(io.get_executor());
    cache = PatchChunkCache::with_storage("/unused", storage);
    // Chunk 99 becomes the gap. Chunk 98 stays behind it as a spacer: without it, chunk 2 would
    // follow chunk 1 in the file as well as in memory, and one write would carry both.
    if (c.gap != 0) {
      ASSERT_TRUE(write(99, filled(c.gap, 9), std::uint32_t(c.gap)).has_value());
      ASSERT_TRUE(write(98, filled(1, 8), 1).has_value());
      cache->evict_chunk(99);
    }
    for (const auto id : c.stored_first) {
      // Ids start at 1 and follow the order of parts, so id - 1 is the index.
      const auto& [at, len] = parts[std::size_t(id - 1)].second;
      store(id, text.substr(at, len));
    }
    // Preparing the case also writes, so only the difference counts for the batch.
    const int before = storage->writes;
    std::vector<PatchChunkCache::SliceChunk> batch;
    // The batch holds views into text, which has to outlive the call.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (const auto& [id, part] : parts) batch.push_back({id, std::span(bytes + part.first, part.second)});
    auto results = run_on(io, cache->write_chunks_from_slice(batch));
    ASSERT_EQ(results.size(), batch.size());
    for (const auto& r : results) EXPECT_TRUE(r.has_value());
    EXPECT_EQ(storage->writes - before, c.writes);
    for (const auto& [id, part] : parts) {
      auto read = run_on(io, cache->read_chunk(id));
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ(text_of(***read), text.substr(part.first, part.second)) << id;
    }
  }
}

TEST_F(ChunkCacheTest, AFailedBatchWriteFailsAndFreesOnlyTheChunksItCarried) {
  const std::string text = "aaabbbbcc";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  store(2, "bbbb");  // splits the batch into the writes {1} and {3}
  // Only the next write fails. That is the one carrying chunk 1, as chunk 2 needs none.
  storage->fail_next_write = write_error();
  auto results = run_on(io, cache->write_chunks_from_slice(
                                {{1, std::span(bytes, 3)}, {2, std::span(bytes + 3, 4)}, {3, std::span(bytes + 7, 2)}}));
  ASSERT_EQ(results.size(), 3u);
  ASSERT_FALSE(results[0].has_value());
  EXPECT_EQ(results[0].error().to_string(), write_error().to_string());
  // Chunk 2 was stored before the batch, so its result is a success whatever happens to the writes
  // around it.
  EXPECT_TRUE(results[1].has_value());
  EXPECT_TRUE(results[2].has_value());
  const auto index = cache->index_snapshot();
  EXPECT_FALSE(index.contains(1));
  EXPECT_FALSE(index.in_flight(1));
  EXPECT_TRUE(index.contains(3));
  // Chunk 2 holds 0 to 4, chunk 1 had reserved 4 to 7 and chunk 3 holds 7 to 9. Only the middle
  // range comes back.
  EXPECT_EQ(index.free_ranges(), (Ranges{{4, 3}}));
  auto read = run_on(io, cache->read_chunk(3));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(text_of(***read), "cc");
}

TEST_F(ChunkCacheTest, APinnedChunkSurvivesEvictionUntilItsLastUnpin) {
  store(5, "data");
  cache->pin_chunk(5);
  cache->pin_chunk(5);
  // An eviction refused because of a pin is not remembered: the chunk stays after the last unpin
  // until evict_chunk is called again.
  cache->evict_chunk(5);
  cache->unpin_chunk(5);
  cache->evict_chunk(5);
  EXPECT_TRUE(cache->contains(5));
  cache->unpin_chunk(5);
  cache->evict_chunk(5);
  EXPECT_FALSE(cache->contains(5));
  EXPECT_EQ(cache->index_snapshot().free_ranges(), (Ranges{{0, 4}}));
}

TEST_F(ChunkCacheTest, UnpinningOrEvictingAbsentChunksChangesNothing) {
  store(5, "data");
  cache->pin_chunk(5);
  // Chunk 6 was never pinned, so its count must stay at 0 instead of wrapping below it.
  cache->unpin_chunk(6);
  cache->evict_chunk(6);
  auto index = cache->index_snapshot();
  EXPECT_EQ(index.pin_count(5), 1u);
  EXPECT_EQ(index.pin_count(6), 0u);
  EXPECT_TRUE(index.contains(5));
  EXPECT_TRUE(index.free_ranges().empty());
  EXPECT_EQ(index.end_offset(), 4u);
}

TEST_F(ChunkCacheTest, ReadChunkGivesTheBytesOrNothing) {
  store(1, "hello");
  auto found = run_on(io, cache->read_chunk(1));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(text_of(***found), "hello");
  auto absent = run_on(io, cache->read_chunk(2));
  // Absence is not an error: the outer result succeeds and holds an empty optional.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(ChunkCacheTest, AFailedReadIsPassedOnAndKeepsTheEntry) {
  store(1, "hello");
  const auto error = PatchChunkCacheError{cache_error::TaskCancelled{"reading chunk cache"}};
  storage->fail_next_read = error;
  auto owned = run_on(io, cache->read_chunk(1));
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error().to_string(), "Chunk cache task cancelled while reading chunk cache");

  // The injected failure is used up by one read, so it is set again for the second way of reading.
  storage->fail_next_read = error;
  std::vector<std::uint8_t> dest(5);
  auto into = run_on(io, cache->read_chunk_into(1, dest, 5));
  ASSERT_FALSE(into.has_value());
  EXPECT_TRUE(into.error().is<PatcherError::ChunkCache>());
  // The entry survives a failed read, which may be temporary as with this cancellation, so a later
  // read can still find the chunk.
  EXPECT_TRUE(cache->contains(1));
}

TEST_F(ChunkCacheTest, ReadChunkIntoChecksInOrder) {
  store(0x2A, "abcd");
  // Three bytes with a declared size of 2147483648, one more than a signed 32-bit integer can
  // hold.
  ASSERT_TRUE(write(0x2B, bytes_of("xyz"), 0x80000000u).has_value());
  // Four bytes stored under a declared size of 5, so no expected size can match both.
  ASSERT_TRUE(write(0x2C, bytes_of("abcd"), 5).has_value());
  enum class Outcome { True, False, InvalidState, Decompression };
  struct Case {
    const char* name;
    std::int64_t id;
    std::size_t dest_len;
    std::uint64_t expected;
    Outcome outcome;
    std::string message;
  };
  // The destination is checked before the lookup, as an absent chunk with a short buffer gives an
  // error and not false. The signed 32-bit limit comes before the comparison with the declared
  // size: for 0x2B the expected 3 equals the stored length, and the error is about decompression,
  // not a mismatch.
  const std::vector<Case> cases = {
      {"destination too short, chunk absent", 99, 3, 4, Outcome::InvalidState, "Cache read buffer too small"},
      {"destination too short, chunk present", 0x2A, 3, 4, Outcome::InvalidState, "Cache read buffer too small"},
      {"absent", 99, 4, 4, Outcome::False, ""},
      {"expected size differs", 0x2A, 8, 5, Outcome::InvalidState, "Cached chunk size mismatch for 000000000000002A"},
      {"declared size differs from stored", 0x2C, 8, 5, Outcome::InvalidState,
       "Cached chunk size mismatch for 000000000000002C"},
      {"declared size differs from expected", 0x2C, 8, 4, Outcome::InvalidState,
       "Cached chunk size mismatch for 000000000000002C"},
      {"declared size beyond 32-bit signed", 0x2B, 8, 3, Outcome::Decompression, "Invalid cached chunk size"},
      {"stored", 0x2A, 8, 4, Outcome::True, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> dest(c.dest_len, '.');
    auto r = run_on(io, cache->read_chunk_into(c.id, dest, c.expected));
    switch (c.outcome) {
      case Outcome::True:
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_TRUE(*r) << c.name;
        // The destination may be longer than the chunk. Four bytes are filled and the other four
        // keep their filler.
        EXPECT_EQ(text_of(dest), "abcd....") << c.name;
        break;
      case Outcome::False:
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_FALSE(*r) << c.name;
        break;
      case Outcome::InvalidState:
        ASSERT_FALSE(r.has_value()) << c.name;
        ASSERT_TRUE(r.error().is<PatcherError::InvalidState>()) << c.name;
        EXPECT_EQ(r.error().get_if<PatcherError::InvalidState>()->message, c.message) << c.name;
        break;
      case Outcome::Decompression:
        ASSERT_FALSE(r.has_value()) << c.name;
        ASSERT_TRUE(r.error().is<PatcherError::Decompression>()) << c.name;
        EXPECT_EQ(r.error().get_if<PatcherError::Decompression>()->message, c.message) << c.name;
        break;
    }
    // A read that is refused or finds nothing must not touch the caller's memory.
    if (c.outcome != Outcome::True) {
      EXPECT_EQ(text_of(dest), std::string(c.dest_len, '.')) << c.name;
    }
  }
  EXPECT_TRUE(cache->contains(0x2A));
  EXPECT_TRUE(cache->contains(0x2C));
  // Of all the cases only the last reached the storage. The others were settled from the index and
  // the sizes.
  EXPECT_EQ(storage->reads, 1);
}

TEST_F(ChunkCacheTest, EmptyChunksAreStoredAndRead) {
  store(9, "");
  EXPECT_TRUE(cache->contains(9));
  std::vector<std::uint8_t> dest;
  auto r = run_on(io, cache->read_chunk_into(9, dest, 0));
  ASSERT_TRUE(r.has_value());
  // True means that the chunk was found, even with no bytes to copy. Treating a length of zero as
  // absent would break this.
  EXPECT_TRUE(*r);
}

TEST_F(ChunkCacheTest, StorageCallsRunInsideTheOperationSpans) {
  runtime::log::CaptureScope capture;
  // Made with no span open, so the storage call it causes shows that write_chunk adds none itself.
  store(-2, "data");
  {
    // The caller opens the span for this write. Exactly one is expected below, so the write itself
    // must not open a second one.
    runtime::log::ContextGuard caller(write_span("PatchChunkCache::write_chunk_from_slice", 3, 4, 4));
    auto text = bytes_of("more");
    ASSERT_TRUE(run_on(io, cache->write_chunk_from_slice(3, *text, 4)).has_value());
  }
  ASSERT_TRUE(run_on(io, cache->read_chunk(-2)).has_value());
  std::vector<std::uint8_t> dest(4);
  ASSERT_TRUE(run_on(io, cache->read_chunk_into(3, dest, 4)).has_value());

  auto calls = capture.sink().find("fake storage call");
  ASSERT_EQ(calls.size(), 4u);
  struct Expected {
    std::string span;
    std::vector<runtime::log::Field> fields;
  };
  // In the order of the calls: two writes, then two reads, which open their own spans. Ids are
  // logged as 16 hex digits of the unsigned value, so -2 appears as FFFFFFFFFFFFFFFE.
  const std::vector<std::optional<Expected>> expected = {
      std::nullopt,  // the first write was made outside any span
      Expected{"PatchChunkCache::write_chunk_from_slice",
               {{"uncompressed_size", "4"},
                {"algorithm", "0"},
                {"is_compressed", "false"},
                {"chunk_id", "0000000000000003"},
                {"data_len", "4"}}},
      Expected{"PatchChunkCache::read_chunk", {{"chunk_id", "FFFFFFFFFFFFFFFE"}}},
      Expected{"PatchChunkCache::read_chunk_into", {{"chunk_id", "0000000000000003"}, {"expected_size", "4"}}},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& spans = calls[i].spans;
    if (!expected[i]) {
      EXPECT_TRUE(spans.empty()) << i;
      continue;
    }
    ASSERT_EQ(spans.size(), 1u) << i;
    EXPECT_EQ(spans[0].name, expected[i]->span);
    EXPECT_EQ(spans[0].target, kLogTarget);
    EXPECT_EQ(spans[0].level, runtime::log::Level::Info);
    ASSERT_EQ(spans[0].fields.size(), expected[i]->fields.size()) << i;
    // Fields are compared by position, so their order in the span matters as well as their names
    // and values.
    for (std::size_t f = 0; f < spans[0].fields.size(); ++f) {
      EXPECT_EQ(spans[0].fields[f].name, expected[i]->fields[f].name) << i;
      EXPECT_EQ(spans[0].fields[f].value, expected[i]->fields[f].value) << i;
    }
  }
}

}  // namespace
}  // namespace patcher::patch::chunk_cache
