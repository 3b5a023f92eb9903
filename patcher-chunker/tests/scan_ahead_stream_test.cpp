// Reading and cutting on a thread of the stream's own while the caller hashes
// must give the one-buffer stream's chunks, end on the same errors and stop
// its thread whenever the stream is dropped.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher-chunker/tests/support/memory_source.hpp"

namespace patcher_chunker {
namespace {

using chunker_test::drain;
using chunker_test::MemorySource;

PatchChunkerContext scan_context(std::uint32_t min, std::uint32_t avg, std::uint32_t max, std::uint8_t version) {
  PatchChunkerContext ctx;
  ctx.chunking_version = version;
  ctx.hash_kind = version;
  ctx.min_chunk_len = min;
  ctx.avg_chunk_len = avg;
  ctx.max_chunk_len = max;
  ctx.simd_level = version >= 4 ? highest_simd_level() : kSimdScalar;
  ctx.scan_alignment = 32;
  return ctx;
}

PatchChunkerReadSettings scanning_ahead() {
  PatchChunkerReadSettings settings;
  settings.scan_ahead_from = 1;
  return settings;
}

// A source whose reads take a while, so that the hashing side waits for the
// scanning one.
class SlowReadSource final : public PatchChunkerSource {
 public:
  explicit SlowReadSource(PatchChunkerSource& inner) : inner_(inner) {}
  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return inner_.read_at(offset, buffer);
  }

 private:
  PatchChunkerSource& inner_;
};

enum class TakePace { even, slow_reads, slow_taker };

struct ScanAheadCase {
  const char* name;
  std::uint32_t min, avg, max;
  std::uint8_t version;
  std::uint64_t start, end;
  TakePace pace = TakePace::even;
  bool in_memory = false;
};

TEST(ChunkerScanAhead, SameChunksAsTheOneBufferStream) {
  const auto bytes = chunker_test::random_bytes(14u << 20, 31);
  // The buffer is 4 MiB for these chunk sizes and 5.5 MiB for chunks of up
  // to 1 MiB: the longer ranges wrap it several times, with the hashing side
  // still in the lap before or waiting for the scan.
  const ScanAheadCase cases[] = {
      {"one byte", 16384, 65536, 262144, 4, 0, 1},
      {"shorter than a read", 16384, 65536, 262144, 4, 0, 100000},
      {"many laps", 16384, 65536, 262144, 4, 0, 14u << 20},
      {"many laps, from an odd offset", 16384, 65536, 262144, 4, 12345, (13u << 20) + 777},
      {"many laps, slow reads", 16384, 65536, 262144, 4, 0, 10u << 20, TakePace::slow_reads},
      {"many laps, slow taker", 16384, 65536, 262144, 4, 0, 10u << 20, TakePace::slow_taker},
      {"largest chunks of 1 MiB", 262144, 524288, 1u << 20, 4, 0, 14u << 20},
      {"tiny chunks, full batches by count", 64, 256, 1024, 4, 0, 3u << 20},
      {"SHA-256", 16384, 65536, 262144, 1, 0, 6u << 20},
      {"SHA-512", 16384, 65536, 262144, 2, 0, 6u << 20},
      {"PBKDF2", 4096, 16384, 65536, 3, 0, 1u << 20},
      {"bytes in memory", 16384, 65536, 262144, 4, 0, 6u << 20, TakePace::even, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = scan_context(c.min, c.avg, c.max, c.version);
    MemorySource plain_source(bytes), memory(bytes);
    memory.lend = c.in_memory;
    SlowReadSource slow(memory);
    PatchChunkerSource& source = c.pace == TakePace::slow_reads ? static_cast<PatchChunkerSource&>(slow) : memory;
    const auto expected = drain(PatchChunker::ChunkFileRange({}, ctx, plain_source, 0, c.start, c.end));
    ASSERT_FALSE(expected.error);
    const auto settings = scanning_ahead();
    auto stream = PatchChunker::ChunkFileRange(settings, ctx, source, 0, c.start, c.end);
    std::vector<ChunkedRange> got;
    while (auto item = stream.next()) {
      ASSERT_TRUE(*item) << item->error().to_string();
      got.push_back(std::move(**item));
      // A taker that stalls after its first item lets the scanning thread
      // run through the buffer to a wrap while the first lap is still held.
      if (c.pace == TakePace::slow_taker && (got.size() == 1 || got.size() % 8 == 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(got.size() == 1 ? 20 : 1));
      }
    }
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(got, expected.chunks);
  }
}

TEST(ChunkerScanAhead, EndsOnTheErrorsOfTheOneBufferStream) {
  const auto data = chunker_test::random_bytes(6u << 20, 7);
  const auto ctx = scan_context(16384, 65536, 262144, 4);
  MemorySource whole(data);
  const auto all = drain(PatchChunker::ChunkFileRange({}, ctx, whole, 0, 0, data.size())).chunks;
  const auto settings = scanning_ahead();
  // A read fails somewhere: the chunks cut before it (read ahead in other
  // lengths, so perhaps more or fewer than the one-buffer stream gives), then
  // the source's error, then nothing.
  for (std::uint64_t fail_at : {std::uint64_t(1), std::uint64_t(300000), std::uint64_t(5u << 20)}) {
    SCOPED_TRACE(fail_at);
    MemorySource source(data);
    source.fail_at = fail_at;
    auto got = drain(PatchChunker::ChunkFileRange(settings, ctx, source, 0, 0, data.size()));
    ASSERT_TRUE(got.error);
    EXPECT_NE(got.error->to_string().find("disk gone"), std::string::npos) << got.error->to_string();
    ASSERT_LE(got.chunks.size(), all.size());
    EXPECT_TRUE(std::equal(got.chunks.begin(), got.chunks.end(), all.begin()));
    for (const auto& chunk : got.chunks) EXPECT_LE(chunk.offset + chunk.length, fail_at);
    EXPECT_EQ(got.items_after_end, 0u);
  }
  // The range ends past the source's end, and the cut search rejects a context.
  MemorySource short_source(data), plain_short(data);
  auto past_end = drain(PatchChunker::ChunkFileRange(settings, ctx, short_source, 0, 0, data.size() + 1));
  auto plain_past_end = drain(PatchChunker::ChunkFileRange({}, ctx, plain_short, 0, 0, data.size() + 1));
  ASSERT_TRUE(past_end.error && plain_past_end.error);
  EXPECT_EQ(past_end.error->chain(), plain_past_end.error->chain());
  ASSERT_LE(past_end.chunks.size(), all.size());
  EXPECT_EQ(past_end.chunks, std::vector(all.begin(), all.begin() + std::ptrdiff_t(past_end.chunks.size())));
  const auto bad = scan_context(16, 64, 256, 4);
  MemorySource bad_source(data), plain_bad(data);
  auto rejected = drain(PatchChunker::ChunkFileRange(settings, bad, bad_source, 0, 0, data.size()));
  auto plain_rejected = drain(PatchChunker::ChunkFileRange({}, bad, plain_bad, 0, 0, data.size()));
  ASSERT_TRUE(rejected.error && plain_rejected.error);
  EXPECT_EQ(rejected.error->chain(), plain_rejected.error->chain());
  EXPECT_TRUE(rejected.chunks.empty());
}

// Dropped before its first item, in the middle, or with the scanning thread
// waiting for a full buffer to be hashed or inside a slow read: each stream
// must stop its thread and go.
TEST(ChunkerScanAhead, DroppedAtAnyPoint) {
  const auto data = chunker_test::random_bytes(20u << 20, 9);
  const auto ctx = scan_context(16384, 65536, 262144, 4);
  const auto settings = scanning_ahead();
  for (bool slow_reads : {false, true}) {
    for (int taken : {0, 1, 50}) {
      MemorySource memory(data);
      SlowReadSource slow(memory);
      PatchChunkerSource& source = slow_reads ? static_cast<PatchChunkerSource&>(slow) : memory;
      auto stream = PatchChunker::ChunkFileRange(settings, ctx, source, 0, 0, data.size());
      for (int i = 0; i < taken; ++i) ASSERT_TRUE(stream.next());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace
}  // namespace patcher_chunker
