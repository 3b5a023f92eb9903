/*
 * Checks how a range is cut into chunks, at two levels. PatchChunker::ChunkFileRange runs over
 * in-memory sources and is drained; its chunks must tile the range, keep the length limits and
 * carry the right digests, or end in the expected error. find_cut is also called directly on
 * whatever bytes the last cut left, and its results are compared with slow reference rules that
 * rehash a full 32-byte window at each position. The dispatch tests check which file types get the
 * generic chunks and which an error.
 */
#include <gtest/gtest.h>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher-chunker/file_types/generic/cut_search.hpp"
#include "patcher-chunker/file_types/generic/gear_tables.hpp"
#include "patcher-chunker/tests/support/memory_source.hpp"

namespace patcher_chunker {
namespace {

using chunker_test::drain;
using chunker_test::MemorySource;
using chunker_test::random_bytes;

// The version doubles as the digest kind. In these tests versions 1 to 3 go with the masked rule,
// 4 and 5 with the threshold rule.
PatchChunkerContext params(std::uint8_t version, std::uint32_t min, std::uint32_t avg, std::uint32_t max) {
  PatchChunkerContext c;
  c.chunking_version = version;
  c.hash_kind = version;
  c.min_chunk_len = min;
  c.avg_chunk_len = avg;
  c.max_chunk_len = max;
  return c;
}

// The read buffer has to hold at least one largest chunk, so it grows beyond 4 MiB when
// max_chunk_len does.
PatchChunkerReadSettings settings_for(const PatchChunkerContext& c) {
  std::uint64_t len = std::max<std::uint64_t>(c.max_chunk_len, 4194304);
  return {len, len};
}

std::string error_text(const std::optional<PatchChunkerError>& e) { return e ? e->to_string() : "<none>"; }

// Each chunk must start where the one before it ended, so a gap, an overlap or a lost tail shows
// up. A failed ASSERT leaves only this helper, not the calling test.
void expect_tiles(const std::vector<ChunkedRange>& chunks, std::uint64_t start, std::uint64_t end) {
  std::uint64_t at = start;
  for (const auto& c : chunks) {
    ASSERT_EQ(c.offset, at);
    ASSERT_GT(c.length, 0u);
    at += c.length;
  }
  EXPECT_EQ(at, end);
}

TEST(GenericChunker, ParameterErrorsAfterFirstRead) {
  struct Case {
    const char* name;
    PatchChunkerContext ctx;
    std::size_t len;
    std::string error;  // empty: one chunk of the whole range
  };
  // The lower limit of 32 matters only when the range is longer than the minimum: with a minimum
  // of 16, a range of 17 bytes fails while one of 16 comes back as a single chunk.
  const Case cases[] = {
      {"missing min", params(4, 0, 64, 256), 1000, "Invalid state: PatchChunkerContext missing chunking parameters"},
      {"missing avg", params(1, 64, 0, 256), 10, "Invalid state: PatchChunkerContext missing chunking parameters"},
      {"missing max", params(2, 64, 64, 0), 1000, "Invalid state: PatchChunkerContext missing chunking parameters"},
      {"max below min", params(4, 64, 64, 63), 10, "Invalid data: Chunker max_chunk_len smaller than min_chunk_len"},
      {"min below 32", params(4, 16, 64, 256), 17, "Invalid state: Chunker min_chunk_len < 32"},
      {"min below 32, short range", params(4, 16, 64, 256), 16, ""},
      {"min below 32, masked short range", params(1, 8, 64, 256), 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = random_bytes(c.len, 1);
    MemorySource source(data);
    auto settings = settings_for(c.ctx);
    // Longer than every range here, so one read takes in the whole range and the count below can
    // be exactly 1.
    settings.generic_max_read_len = 4096;
    auto out = drain(PatchChunker::ChunkFileRange(settings, c.ctx, source, 0, 0, data.size()));
    EXPECT_EQ(source.reads, 1u);
    EXPECT_EQ(out.items_after_end, 0u);
    if (c.error.empty()) {
      EXPECT_FALSE(out.error) << error_text(out.error);
      ASSERT_EQ(out.chunks.size(), 1u);
      EXPECT_EQ(out.chunks[0].length, c.len);
    } else {
      EXPECT_TRUE(out.chunks.empty());
      EXPECT_EQ(error_text(out.error), c.error);
    }
  }
}

TEST(GenericChunker, EmptyRangeNeverReads) {
  auto data = random_bytes(100, 1);
  MemorySource source(data);
  auto ctx = params(4, 0, 0, 0);  // would be refused if anything were checked
  PatchChunkerReadSettings settings;
  auto stream = PatchChunker::ChunkFileRange(settings, ctx, source, 0, 50, 50);
  // The upper bound is unknown, even for an empty range, until next() has reported the end.
  EXPECT_FALSE(stream.size_hint().upper.has_value());
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_EQ(stream.size_hint().upper, std::optional<std::uint64_t>(0));
  EXPECT_EQ(source.reads, 0u);
}

TEST(GenericChunker, ChunksTileRespectBoundsAndCarryTheirDigest) {
  auto data = random_bytes(3 << 20, 2);
  // Copied in, and lent in place (hashed piece by piece for the SHA-2 kinds).
  for (auto [version, lend] : {std::pair<std::uint8_t, bool>{1, false}, {2, false}, {3, false}, {4, false},
                               {1, true}, {2, true}, {3, true}, {4, true}}) {
    auto ctx = params(version, 4096, 16384, 65536);
    MemorySource source(data);
    source.lend = lend;
    auto settings = settings_for(ctx);
    auto out = drain(PatchChunker::ChunkFileRange(settings, ctx, source, 0, 1000, data.size() - 3));
    ASSERT_FALSE(out.error) << error_text(out.error);
    EXPECT_EQ(source.reads == 0, lend);
    expect_tiles(out.chunks, 1000, data.size() - 3);
    // Chunks of at most 65536 bytes need 48 to cover this range, so fewer than that would already
    // mean a broken limit.
    ASSERT_GT(out.chunks.size(), 20u);
    for (std::size_t i = 0; i < out.chunks.size(); ++i) {
      const auto& c = out.chunks[i];
      ASSERT_LE(c.length, ctx.max_chunk_len);
      // The last chunk ends with the range and may be shorter than the minimum.
      if (i + 1 < out.chunks.size()) {
        ASSERT_GE(c.length, ctx.min_chunk_len);
      }
      auto bytes = std::span(data).subspan(c.offset, c.length);
      ASSERT_EQ(c.digest, compute_chunk_digest(bytes, version));
      ASSERT_EQ(c.id, compute_chunk_id(bytes, version));
    }
  }
}

TEST(GenericChunker, MinEqualsMaxGivesFixedChunks) {
  auto data = random_bytes(10000, 3);
  for (std::uint8_t version : {1, 4}) {
    // With the minimum equal to the maximum the content has no say: 9500 bytes give nine chunks of
    // 1000 and a rest of 500.
    auto ctx = params(version, 1000, 500, 1000);
    MemorySource source(data);
    auto settings = settings_for(ctx);
    auto out = drain(PatchChunker::ChunkFileRange(settings, ctx, source, 0, 0, 9500));
    ASSERT_EQ(out.chunks.size(), 10u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(out.chunks[i].length, 1000u);
    EXPECT_EQ(out.chunks[9].length, 500u);
  }
}

// Doubling shifts a byte's entry left once for each later byte, so 32 bytes on it has left the
// 32-bit value. A rolling hash therefore depends on the last 32 bytes alone and can be recomputed
// from them at any position. The caller must have 32 readable bytes at w.
std::uint32_t hash_of_window(const file_types::generic::GearTable& t, const std::uint8_t* w) {
  std::uint32_t h = 0;
  for (int i = 0; i < 32; ++i) h = 2 * h + t[w[i]];
  return h;
}

TEST(GenericChunker, MaskedRuleCutsAtMinWhenHashAlreadyPasses) {
  // Search random 32-byte windows for one whose hash passes mask_small
  // (avg 1024 -> low 8 bits zero) and put it just before the minimum.
  const auto& table = file_types::generic::masked_gear_table();
  auto data = random_bytes(4096, 4);
  for (std::uint64_t seed = 0;; ++seed) {
    auto w = random_bytes(32, seed + 100);
    // About one window in 256 passes, so the loop needs no upper bound on the seed.
    if ((hash_of_window(table, w.data()) & 0xFF) == 0) {
      // The window fills bytes 64 to 95 and so ends exactly at the minimum of 96, the first
      // position a cut may take.
      std::copy(w.begin(), w.end(), data.begin() + 64);
      break;
    }
  }
  auto ctx = params(2, 96, 1024, 4096);
  auto cut = file_types::generic::find_cut(ctx, data);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, 96u);
}

// Reference rule written out from positions 0..R with the whole range at hand.
std::size_t threshold_reference(const PatchChunkerContext& c, std::span<const std::uint8_t> d) {
  const auto& t = file_types::generic::threshold_gear_table();
  const std::size_t last = std::min<std::size_t>(c.max_chunk_len, d.size());
  if (d.size() <= c.min_chunk_len) return d.size();
  // For an average of 16 this is 2^32 / 17 = 0x0F0F0F0F, so level 1 passes about one hash in 17,
  // level 2 two and level 4 four.
  const std::uint32_t base = std::uint32_t((1ull << 32) / (std::uint64_t(c.avg_chunk_len) + 1));
  // The product wraps modulo 2^32 and the reference has to wrap with it. For an average of 1 the
  // base is 2^31, so level 2 gives 0 and the threshold becomes the lowest int32, which a single
  // hash value passes.
  auto theta = [&](std::uint32_t k) { return std::int32_t(std::uint32_t(k * base - 0x80000000u)); };
  const double a1 = double(c.avg_chunk_len) + 1;
  for (std::size_t p = c.min_chunk_len; p <= last; ++p) {
    std::uint32_t h = hash_of_window(t, d.data() + p - 32);
    // For an average of 200, a1 is 201: level 1 holds up to position 100, level 2 up to 301 and
    // level 4 from 302 on.
    std::uint32_t k = p <= std::size_t(a1 * 0.5) ? 1 : p <= std::size_t(a1 * 1.5) ? 2 : 4;
    // The first position is tested at level 1 even where the average would put it higher. With a
    // minimum of 64 and an average of 16, position 64 uses level 1 and position 65 already level
    // 4.
    if (p == c.min_chunk_len) k = 1;
    if (std::int32_t(h) <= theta(k)) return p;
  }
  return last;
}

TEST(GenericChunker, ThresholdRuleMatchesWindowReference) {
  // Small averages make the thresholds wrap (avg + 1 < 4) or sit below the
  // minimum so levels are skipped.
  const PatchChunkerContext cases[] = {params(4, 32, 1, 64), params(4, 32, 2, 64), params(4, 40, 3, 100),
                                       params(4, 64, 16, 512), params(4, 100, 200, 700), params(5, 32, 64, 256),
                                       params(4, 64, 4096, 9000)};
  auto data = random_bytes(200000, 5);
  for (const auto& ctx : cases) {
    SCOPED_TRACE(::testing::PrintToString(ctx.avg_chunk_len));
    std::span<const std::uint8_t> rest(data);
    // Each search starts afresh on what the last cut left, down to a tail no longer than the
    // minimum, which must come back whole.
    while (!rest.empty()) {
      auto cut = file_types::generic::find_cut(ctx, rest);
      ASSERT_TRUE(cut);
      ASSERT_EQ(*cut, threshold_reference(ctx, rest));
      rest = rest.subspan(*cut);
    }
  }
}

TEST(GenericChunker, MaskedAverageBelowMinimumUsesLargeMaskAfterMin) {
  // avg 16 < min 64: after the test at m (mask_small, 2 bits) every further
  // position uses mask_large (6 bits).
  const auto& t = file_types::generic::masked_gear_table();
  auto data = random_bytes(100000, 6);
  auto ctx = params(3, 64, 16, 1024);
  std::span<const std::uint8_t> rest(data);
  // More than 1024 bytes must be left, so that the maximum can be reached and the fallback of 1024
  // below holds.
  while (rest.size() > 1024) {
    auto cut = file_types::generic::find_cut(ctx, rest);
    ASSERT_TRUE(cut);
    std::size_t expect = 1024;
    for (std::size_t p = 64; p <= 1024; ++p) {
      std::uint32_t mask = p == 64 ? 0x3 : 0x3F;
      if ((hash_of_window(t, rest.data() + p - 32) & mask) == 0) {
        expect = p;
        break;
      }
    }
    ASSERT_EQ(*cut, expect);
    rest = rest.subspan(*cut);
  }
}

TEST(GenericChunker, SourceErrorEndsStreamAfterEarlierItems) {
  auto data = random_bytes(1 << 20, 7);
  auto ctx = params(4, 1024, 4096, 16384);
  MemorySource source(data);
  source.fail_at = 600000;
  // The buffer is far smaller than the failing offset, so several reads succeed first and their
  // chunks have to come out before the error.
  PatchChunkerReadSettings settings{65536, 65536};
  auto out = drain(PatchChunker::ChunkFileRange(settings, ctx, source, 0, 0, data.size()));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->to_string(), "disk gone");
  EXPECT_EQ(out.items_after_end, 0u);
  ASSERT_FALSE(out.chunks.empty());
  // The end is taken from the last chunk itself, so this checks only that the chunks run on from 0
  // without a gap.
  expect_tiles(out.chunks, 0, out.chunks.back().offset + out.chunks.back().length);
  EXPECT_LE(out.chunks.back().offset + out.chunks.back().length, 600000u);
}

struct DispatchCase {
  std::uint8_t file_type;
  std::string error;  // empty: the generic chunker's items
};

TEST(ChunkerDispatch, FileTypesReachTheirFrontEnds) {
  // Types without an error text must give the same chunks as type 0. Types 8 and 9 must be refused
  // without a single read.
  const DispatchCase cases[] = {
      {0, ""},
      {2, ""},
      {4, ""},
      {5, ""},
      {10, ""},
      {255, ""},
      {8, "Invalid state: PatchChunkerWwise::ChunkFile unimplemented"},
      {9, "Invalid state: PatchChunkerWwisePack::ChunkFile unimplemented"},
  };
  auto data = random_bytes(300000, 8);
  auto ctx = params(4, 2048, 8192, 32768);
  auto settings = settings_for(ctx);
  MemorySource reference_source(data);
  auto generic = drain(PatchChunker::ChunkFileRange(settings, ctx, reference_source, 0, 10, data.size()));
  ASSERT_FALSE(generic.error);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.file_type));
    MemorySource source(data);
    auto stream = PatchChunker::ChunkFileRange(settings, ctx, source, c.file_type, 10, data.size());
    auto out = drain(std::move(stream));
    EXPECT_EQ(out.items_after_end, 0u);
    if (c.error.empty()) {
      EXPECT_FALSE(out.error);
      EXPECT_EQ(out.chunks, generic.chunks);
    } else {
      EXPECT_TRUE(out.chunks.empty());
      EXPECT_EQ(error_text(out.error), c.error);
      EXPECT_EQ(source.reads, 0u);
    }
  }
}

TEST(ChunkerDispatch, StructuralTypesNeverFallBackToGeneric) {
  auto data = random_bytes(5000, 9);
  auto ctx = params(4, 64, 256, 1024);
  auto settings = settings_for(ctx);
  // Random bytes do not form a container of these types, and the resulting error has to come out
  // instead of generic chunks.
  for (std::uint8_t type : {1, 3, 6, 7}) {
    MemorySource source(data);
    auto out = drain(PatchChunker::ChunkFileRange(settings, ctx, source, type, 0, data.size()));
    ASSERT_TRUE(out.error) << int(type);
    EXPECT_TRUE(out.chunks.empty());
  }
}

}  // namespace
}  // namespace patcher_chunker

namespace patcher_chunker {
namespace {

TEST(GenericChunker, ReadBufferBelowMaxStillEndsAndTiles) {
  // Callers must give at least max_chunk_len; a smaller buffer must not hang
  // the stream or lose bytes, even though the cuts then differ.
  auto data = random_bytes(200000, 12);
  auto ctx = params(4, 64, 8192, 65536);
  MemorySource source(data);
  // The search never sees more than 1000 bytes, so the end of the buffer limits a chunk long
  // before the maximum of 65536 does.
  PatchChunkerReadSettings settings{1000, 1000};
  auto out = drain(PatchChunker::ChunkFileRange(settings, ctx, source, 0, 0, data.size()));
  ASSERT_FALSE(out.error);
  expect_tiles(out.chunks, 0, data.size());
  for (const auto& c : out.chunks) EXPECT_LE(c.length, 1000u);
}

TEST(GenericChunker, LevelAboveTheProcessorGivesTheSameCuts) {
  auto data = random_bytes(4 << 20, 13);
  auto scalar = params(4, 4096, 65536, 1 << 20);
  auto beyond = scalar;
  // A level only selects how the search is carried out; asking for one this high must neither fail
  // nor move a cut.
  beyond.simd_level = 200;
  std::span<const std::uint8_t> a(data), b(data);
  while (!a.empty()) {
    auto ca = file_types::generic::find_cut(scalar, a);
    auto cb = file_types::generic::find_cut(beyond, b);
    ASSERT_TRUE(ca && cb);
    ASSERT_EQ(*ca, *cb);
    a = a.subspan(*ca);
    b = b.subspan(*cb);
  }
}

TEST(GenericChunker, Blake3BatchesGiveTheCutsAndDigestsOfOneByOne) {
  // BLAKE3 chunks are cut ahead and hashed several at a time: batches that
  // end on their chunk count (tiny chunks), on the read buffer (barely a
  // largest chunk, or a little more) and on lent bytes must all give the cuts
  // of a search over the whole range and each chunk's own digest, also when
  // most chunks run past what is read ahead of their search (a minimum above
  // the average).
  struct Case {
    std::uint32_t min, avg, max;
    std::uint64_t buffer;
    bool lend;
  };
  // A buffer of 1024 equals the largest chunk, and 300000 exceeds 262144 by just 37856 bytes, so
  // batches there end on the buffer. The last case has a minimum of 126976, nearly twice its
  // average.
  const Case cases[] = {{64, 256, 1024, 4194304, false},       {64, 256, 1024, 1024, false},
                        {64, 256, 1024, 4194304, true},        {4096, 65536, 262144, 300000, false},
                        {4096, 65536, 262144, 4194304, false}, {4096, 16384, 65536, 4194304, true},
                        {126976, 65536, 262144, 4194304, false}};
  auto data = random_bytes(3 << 20, 14);
  for (const auto& k : cases) {
    auto ctx = params(4, k.min, k.avg, k.max);
    std::vector<std::size_t> expected;
    // The expected cuts are searched from offset 5, where the range begins, because each cut
    // depends on where its chunk started.
    for (std::span<const std::uint8_t> rest = std::span(data).subspan(5); !rest.empty();) {
      expected.push_back(*file_types::generic::find_cut(ctx, rest));
      rest = rest.subspan(expected.back());
    }
    MemorySource source(data);
    source.lend = k.lend;
    PatchChunkerReadSettings settings{k.buffer, k.buffer};
    auto out = drain(PatchChunker::ChunkFileRange(settings, ctx, source, 0, 5, data.size()));
    ASSERT_FALSE(out.error) << error_text(out.error);
    expect_tiles(out.chunks, 5, data.size());
    ASSERT_EQ(out.chunks.size(), expected.size()) << k.min << " " << k.buffer;
    for (std::size_t i = 0; i < out.chunks.size(); ++i) {
      const auto& c = out.chunks[i];
      ASSERT_EQ(c.length, expected[i]) << k.min << " " << k.buffer << " chunk " << i;
      ASSERT_EQ(c.digest, compute_chunk_digest(std::span(data).subspan(c.offset, c.length), 4)) << i;
    }
  }
}

}  // namespace
}  // namespace patcher_chunker
