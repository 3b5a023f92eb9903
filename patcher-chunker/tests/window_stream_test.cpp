// Hashing on digest workers while the next read window is scanned must give
// exactly the chunks (cuts, digests, ids, errors) of the one-thread stream.

#include <gtest/gtest.h>

#include <algorithm>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher-chunker/chunker/digest_workers.hpp"
#include "patcher-chunker/tests/support/memory_source.hpp"

namespace patcher_chunker {
namespace {

using chunker_test::drain;
using chunker_test::MemorySource;

struct Case {
  std::uint32_t min, avg, max;
  std::uint8_t version;
  std::size_t len;
  std::uint64_t read_len;
};

// Ranges from empty to many windows, read windows from the smallest allowed
// (one largest chunk) to odd sizes, every version (and so every digest kind).
const Case kCases[] = {
    {64, 256, 1024, 4, 0, 1024},
    {64, 256, 1024, 4, 1, 1024},
    {64, 256, 1024, 4, 1024, 1024},
    {64, 256, 1024, 4, 200000, 1024},
    {64, 256, 1024, 1, 200000, 3000},
    {64, 256, 1024, 2, 200000, 1025},
    {64, 256, 1024, 3, 100000, 4096},
    {16384, 65536, 262144, 4, 2u << 20, 262144},
    {16384, 65536, 262144, 4, (2u << 20) + 12345, 3 * 262144 + 7},
    {16384, 65536, 262144, 1, 1u << 20, 300000},
    {16384, 65536, 262144, 4, 262143, 4194304},
};

PatchChunkerContext context_for(const Case& c) {
  PatchChunkerContext ctx;
  ctx.chunking_version = c.version;
  ctx.hash_kind = c.version;
  ctx.min_chunk_len = c.min;
  ctx.avg_chunk_len = c.avg;
  ctx.max_chunk_len = c.max;
  ctx.simd_level = c.version >= 4 ? highest_simd_level() : kSimdScalar;
  ctx.scan_alignment = 32;
  return ctx;
}

TEST(ChunkerWindowStream, SameChunksAsTheOneThreadStream) {
  const auto bytes = chunker_test::random_bytes(3u << 20, 26);
  for (std::size_t threads : {0u, 1u, 3u}) {
    DigestWorkers workers(threads);
    for (const auto& c : kCases) {
      const auto data = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(c.len));
      const auto ctx = context_for(c);
      MemorySource plain_source(data), window_source(data);
      const PatchChunkerReadSettings plain{c.read_len, c.read_len};
      PatchChunkerReadSettings windowed{c.read_len, c.read_len};
      windowed.digest_workers = &workers;
      auto expected = drain(PatchChunker::ChunkFileRange(plain, ctx, plain_source, 0, 0, data.size()));
      auto got = drain(PatchChunker::ChunkFileRange(windowed, ctx, window_source, 0, 0, data.size()));
      ASSERT_FALSE(expected.error);
      ASSERT_FALSE(got.error) << got.error->to_string();
      EXPECT_EQ(got.chunks, expected.chunks) << "threads " << threads << " version " << int(c.version) << " len "
                                             << c.len << " read " << c.read_len;
      EXPECT_EQ(got.items_after_end, 0u);
    }
  }
}

// Windows are read ahead in other lengths than the one-thread stream reads, so
// a failing read may come after fewer chunks; those it gives must be right.
TEST(ChunkerWindowStream, ReadErrorEndsTheStreamAfterCorrectChunks) {
  const auto data = chunker_test::random_bytes(1u << 20, 7);
  DigestWorkers workers(2);
  const Case c{16384, 65536, 262144, 4, data.size(), 262144};
  const auto ctx = context_for(c);
  MemorySource whole_source(data);
  const PatchChunkerReadSettings plain{c.read_len, c.read_len};
  const auto all = drain(PatchChunker::ChunkFileRange(plain, ctx, whole_source, 0, 0, data.size())).chunks;
  for (std::uint64_t fail_at : {std::uint64_t(1), std::uint64_t(300000), std::uint64_t(900000)}) {
    MemorySource source(data);
    source.fail_at = fail_at;
    PatchChunkerReadSettings windowed{c.read_len, c.read_len};
    windowed.digest_workers = &workers;
    auto got = drain(PatchChunker::ChunkFileRange(windowed, ctx, source, 0, 0, data.size()));
    ASSERT_TRUE(got.error) << "fail at " << fail_at;
    EXPECT_NE(got.error->to_string().find("disk gone"), std::string::npos) << got.error->to_string();
    ASSERT_LE(got.chunks.size(), all.size());
    EXPECT_TRUE(std::equal(got.chunks.begin(), got.chunks.end(), all.begin())) << "fail at " << fail_at;
    for (const auto& chunk : got.chunks) EXPECT_LE(chunk.offset + chunk.length, fail_at);
    EXPECT_EQ(got.items_after_end, 0u);
  }
}

TEST(ChunkerWindowStream, DroppedMidwayWhileDigestsRun) {
  const auto data = chunker_test::random_bytes(2u << 20, 9);
  DigestWorkers workers(3);
  const Case c{16384, 65536, 262144, 4, data.size(), 262144};
  const auto ctx = context_for(c);
  PatchChunkerReadSettings windowed{c.read_len, c.read_len};
  windowed.digest_workers = &workers;
  for (int taken : {0, 1, 5}) {
    MemorySource source(data);
    auto stream = PatchChunker::ChunkFileRange(windowed, ctx, source, 0, 0, data.size());
    for (int i = 0; i < taken; ++i) ASSERT_TRUE(stream.next());
  }  // each stream goes here with digests or a read still running
}

}  // namespace
}  // namespace patcher_chunker
