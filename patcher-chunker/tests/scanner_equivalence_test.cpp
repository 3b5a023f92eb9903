// The vector scanners, lane lengths, alignments, buffer addresses and read
// lengths are optimisations: every one of them must give the scalar cuts.

#include <gtest/gtest.h>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher-chunker/chunker/file_source.hpp"
#include "patcher-chunker/digest/chunk_hash.hpp"
#include "patcher-chunker/file_types/generic/cut_search.hpp"
#include "patcher-chunker/tests/support/memory_source.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher_chunker {
namespace {

// Under AddressSanitizer the scanners' memory accesses are what is checked;
// a smaller file covers every parameter set (the widest takes cuts of up to
// 8 MiB, so the file ends inside a chunk) and keeps the suite short: there
// the chunker also carries libFuzzer's coverage, and the suite took about two
// minutes of processor time with 4 MiB.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kFileLen = 2u << 20;
#else
constexpr std::size_t kFileLen = 64u << 20;
#endif
constexpr std::size_t kOddLaneSpan = 2u << 20;

struct Params {
  const char* name;
  std::uint32_t min, avg, max;
};
const Params kParams[] = {
    {"small", 64, 256, 1024},
    {"medium", 16384, 65536, 262144},
    {"large", 262144, 1048576, 8388608},
};

const std::vector<std::uint8_t>& file_bytes() {
  static const auto bytes = chunker_test::random_bytes(kFileLen, 2024);
  return bytes;
}

PatchChunkerContext context_for(const Params& p, std::uint32_t level, std::uint8_t version = 4) {
  PatchChunkerContext c;
  c.chunking_version = version;
  c.hash_kind = version;
  c.min_chunk_len = p.min;
  c.avg_chunk_len = p.avg;
  c.max_chunk_len = p.max;
  c.simd_level = level;
  return c;
}

std::vector<std::size_t> cuts(const PatchChunkerContext& ctx, std::span<const std::uint8_t> data) {
  std::vector<std::size_t> out;
  while (!data.empty()) {
    auto cut = file_types::generic::find_cut(ctx, data);
    EXPECT_TRUE(cut);
    if (!cut) break;
    out.push_back(*cut);
    data = data.subspan(*cut);
  }
  return out;
}

const std::vector<std::size_t>& scalar_cuts(std::size_t param, std::size_t len) {
  static std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> cache;
  auto& entry = cache[{param, len}];
  if (entry.empty()) entry = cuts(context_for(kParams[param], kSimdScalar), std::span(file_bytes()).first(len));
  return entry;
}

// A scanner level and the widest scanner it may use: level 3 runs 16 lanes
// where the processor has AVX-512BW, else (and with a limit of 8) 8 lanes.
struct Scanner {
  std::uint32_t level;
  std::uint32_t max_lanes = 16;
};

void PrintTo(const Scanner& s, std::ostream* os) { *os << "level " << s.level << ", at most " << s.max_lanes << " lanes"; }

class ScannerLevel : public ::testing::TestWithParam<Scanner> {
 protected:
  void SetUp() override {
    if (level() > highest_simd_level()) GTEST_SKIP() << "processor lacks scanner level " << level();
    if (level() == kSimdAesAvx2 && GetParam().max_lanes == 16 && !has_avx512bw()) {
      GTEST_SKIP() << "processor lacks AVX-512BW for 16 lanes at level 3";
    }
  }
  std::uint32_t level() const { return GetParam().level; }
  PatchChunkerContext context(const Params& p) const {
    auto ctx = context_for(p, level());
    ctx.max_scan_lanes = GetParam().max_lanes;
    return ctx;
  }
};

TEST_P(ScannerLevel, SameCutsForEveryAlignmentAndAddress) {
  if (level() == kSimdScalar) GTEST_SKIP() << "alignment only steers the vector scanners";
  // Copies at shifted addresses move the scalar prologue and the lane loads.
  for (std::size_t shift : {0u, 1u, 7u}) {
    std::vector<std::uint8_t> shifted(kFileLen + shift);
    std::copy(file_bytes().begin(), file_bytes().end(), shifted.begin() + std::ptrdiff_t(shift));
    auto data = std::span<const std::uint8_t>(shifted).subspan(shift);
    for (std::size_t p = 0; p < std::size(kParams); ++p) {
      for (std::uint64_t alignment : {0u, 32u, 64u}) {
        if (shift != 0 && alignment == 64) continue;
        auto ctx = context(kParams[p]);
        ctx.scan_alignment = alignment;
        ASSERT_EQ(cuts(ctx, data), scalar_cuts(p, kFileLen))
            << kParams[p].name << " alignment " << alignment << " shift " << shift;
      }
    }
  }
}

TEST_P(ScannerLevel, SameCutsForEveryLaneLength) {
  if (level() == kSimdScalar) GTEST_SKIP() << "lane length only steers the vector scanners";
  auto data = std::span(file_bytes()).first(kOddLaneSpan);
  for (std::size_t p = 0; p < std::size(kParams); ++p) {
    for (std::uint64_t lane : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, 5000u, 70000u}) {
      auto ctx = context(kParams[p]);
      ctx.lane_len = lane;
      ctx.scan_alignment = 32;
      ASSERT_EQ(cuts(ctx, data), scalar_cuts(p, kOddLaneSpan)) << kParams[p].name << " lane " << lane;
    }
  }
}

TEST_P(ScannerLevel, SameCutForEveryRangeEnd) {
  if (level() == kSimdScalar) GTEST_SKIP() << "range ends only steer the vector scanners";
  // Short ranges end the levels at arbitrary positions, so each level's last
  // block (or the scalar rest) covers every length of leftover; the dense
  // parameters put many firing positions in those stretches.
  const Params dense{"dense", 64, 4096, 65536};
  const auto data = std::span(file_bytes()).first(kOddLaneSpan);
  const std::size_t lengths[] = {65,   300,  1100, 1343, 2047, 2048, 2049,  2300,  2400,
                                 4100, 6143, 6144, 6145, 9000, 17000, 33000, 65536, 70000};
  std::size_t case_index = 0;
  for (std::size_t start = 0; start + 70000 <= data.size(); start += 3989) {
    for (std::size_t len : lengths) {
      auto range = data.subspan(start, len);
      auto ctx = context(dense);
      ctx.scan_alignment = (case_index++ % 2) * 32;
      const auto want = file_types::generic::find_cut(context_for(dense, kSimdScalar), range);
      const auto got = file_types::generic::find_cut(ctx, range);
      ASSERT_TRUE(want && got);
      ASSERT_EQ(*got, *want) << "start " << start << " length " << len;
    }
  }
}

TEST_P(ScannerLevel, StreamGivesSameChunksForEveryReadLength) {
  const auto& bytes = file_bytes();
  for (std::size_t p = 0; p < std::size(kParams); ++p) {
    auto ctx = context(kParams[p]);
    ctx.hash_kind = 2;
    ctx.scan_alignment = 32;
    const auto& expected = scalar_cuts(p, kFileLen);
    // Read length 0: the source lends its bytes and nothing is read.
    for (std::uint64_t read_len : {std::uint64_t(kParams[p].max), std::uint64_t(kParams[p].max) + 1,
                                   3 * std::uint64_t(kParams[p].max) + 7, std::uint64_t(kFileLen), std::uint64_t(0)}) {
      chunker_test::MemorySource source(bytes);
      source.lend = read_len == 0;
      PatchChunkerReadSettings settings{read_len, read_len};
      auto out = chunker_test::drain(PatchChunker::ChunkFileRange(settings, ctx, source, 0, 0, bytes.size()));
      ASSERT_FALSE(out.error);
      if (source.lend) EXPECT_EQ(source.reads, 0u);
      ASSERT_EQ(out.chunks.size(), expected.size()) << kParams[p].name << " read " << read_len;
      std::uint64_t at = 0;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(out.chunks[i].offset, at);
        ASSERT_EQ(out.chunks[i].length, expected[i]) << kParams[p].name << " read " << read_len << " chunk " << i;
        at += expected[i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, ScannerLevel,
                         ::testing::Values(Scanner{1}, Scanner{2}, Scanner{3, 8}, Scanner{3}, Scanner{4}),
                         [](const auto& info) {
                           const auto& s = info.param;
                           return "level" + std::to_string(s.level) +
                                  (s.max_lanes < 16 ? "_" + std::to_string(s.max_lanes) + "lanes" : "");
                         });

// The equivalence tests above pass whichever scanner runs, so a context that
// silently falls back to a narrower one shows here: each level runs its
// widest unit (16 lanes with VAES in blocks of 64), narrowed only by the
// context's lane limit.
TEST(ScannerChoice, ContextRunsTheWidestUnitItAllows) {
  struct Case {
    std::uint32_t level, max_lanes;
    std::size_t block_lanes;
  };
  const std::size_t level3 = has_avx512bw() ? 16 : 8;
  const Case cases[] = {{1, 16, 0},  {2, 16, 4}, {3, 16, level3}, {3, 8, 8},
                        {4, 16, 64}, {4, 8, 8},  {4, 4, 4},       {4, 2, 0}};
  for (const auto& c : cases) {
    if (c.level > highest_simd_level()) continue;
    auto ctx = context_for(kParams[1], c.level);
    ctx.max_scan_lanes = c.max_lanes;
    EXPECT_EQ(file_types::generic::widest_scan_lanes(ctx), c.block_lanes)
        << "level " << c.level << ", at most " << c.max_lanes << " lanes";
  }
}

struct FileCase {
  std::uint8_t version;
  std::size_t param;
};

TEST(ChunkerOnFile, ChunksTileBoundedAndNamedByTheirBytes) {
  // A real file through the file source, every version family and the
  // machine's best scanner; each chunk's id is recomputed from its bytes.
  testing_support::TempDir dir("chunker");
  const auto& bytes = file_bytes();
  testing_support::write_file(dir / "data.bin",
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto source = PatchChunkerFileSource::open(dir / "data.bin");
  ASSERT_TRUE(source);
  const FileCase cases[] = {{1, 1}, {3, 2}, {4, 0}, {4, 1}, {4, 2}};
  for (const auto& c : cases) {
    auto ctx = context_for(kParams[c.param], c.version >= 4 ? highest_simd_level() : 1, c.version);
    ctx.scan_alignment = 32;
    PatchChunkerReadSettings settings{std::max<std::uint64_t>(ctx.max_chunk_len, 4194304),
                                      std::max<std::uint64_t>(ctx.max_chunk_len, 4194304)};
    auto out = chunker_test::drain(PatchChunker::ChunkFileRange(settings, ctx, *source, 0, 0, bytes.size()));
    ASSERT_FALSE(out.error);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < out.chunks.size(); ++i) {
      const auto& chunk = out.chunks[i];
      ASSERT_EQ(chunk.offset, at);
      ASSERT_LE(chunk.length, ctx.max_chunk_len);
      if (i + 1 < out.chunks.size()) {
        ASSERT_GE(chunk.length, ctx.min_chunk_len);
      }
      ASSERT_EQ(chunk.id, compute_chunk_id(std::span(bytes).subspan(at, chunk.length), c.version));
      at += chunk.length;
    }
    EXPECT_EQ(at, bytes.size()) << "version " << int(c.version) << " " << kParams[c.param].name;
    if (c.version >= 4) {
      EXPECT_EQ(out.chunks.size(), scalar_cuts(c.param, kFileLen).size());
    }
  }
}

}  // namespace
}  // namespace patcher_chunker
