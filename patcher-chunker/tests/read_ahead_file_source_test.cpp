// The read-ahead file source: the file's bytes whatever the order of the
// reads, the plain source's chunks and errors, and a prompt end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "patcher-chunker/chunker/cpu_features.hpp"
#include "patcher-chunker/chunker/file_source.hpp"
#include "patcher-chunker/chunker/read_ahead_file_source.hpp"
#include "patcher-chunker/tests/support/memory_source.hpp"
#include "testing/support/temp_dir.hpp"

namespace patcher_chunker {
namespace {

// A ring of four 4 KiB blocks, refilled two at a time, so that reads wrap
// around it, outrun it and wait for it.
constexpr ReadAheadSettings kSmallRing{4096, 4, 2};

// The rechunker's context for a chunking version (also the digest kind).
PatchChunkerContext context(std::uint8_t version) {
  PatchChunkerContext ctx;
  ctx.chunking_version = version;
  ctx.hash_kind = version;
  ctx.min_chunk_len = 16384;
  ctx.avg_chunk_len = 65536;
  ctx.max_chunk_len = 262144;
  ctx.scan_alignment = 32;
  // Versions from 4 on run at the best level of the machine, so results are compared between
  // sources on the same machine and not with stored values.
  ctx.simd_level = version >= 4 ? highest_simd_level() : 1;
  return ctx;
}

// Members are initialized in the order of their declaration, so dir has to stand before path,
// which is built from it. The file is written in the constructor body, once all three exist.
struct File {
  testing_support::TempDir dir{"read-ahead"};
  std::vector<std::uint8_t> bytes;
  std::filesystem::path path = dir / "data.bin";
  explicit File(std::size_t len) : bytes(chunker_test::random_bytes(len, 7)) {
    testing_support::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

struct Read {
  std::uint64_t offset;
  std::size_t len;
};

TEST(ReadAheadFileSource, ReadsGiveTheFileBytesInAnyOrder) {
  // The size is a multiple of neither 1000 nor 4096: the last small step reads 277 bytes and the
  // last block of the file holds 77.
  File f(300 * 1024 + 77);
  const std::uint64_t size = f.bytes.size();
  struct Case {
    const char* name;
    std::vector<Read> reads;
  };
  std::vector<Read> steps, mixed;
  for (std::uint64_t at = 0; at < size; at += 1000) {
    steps.push_back({at, std::size_t(std::min<std::uint64_t>(1000, size - at))});
  }
  // Each of these reads is longer than the ring of 16384 bytes. Seven of them end at 280000, so
  // the 3 bytes at the end of the file are reached by a jump.
  for (std::uint64_t at = 0; at + 40000 <= size; at += 40000) mixed.push_back({at, 40000});
  mixed.push_back({size - 3, 3});
  // From offset 100 a read at 9000 is still within the 16384 bytes of the ring, while one at
  // 200000 is far outside. Going back, as to 100 after 14000, asks for bytes the ring may have
  // given up already.
  const Case cases[] = {
      {"forward in small steps to the end", steps},
      {"forward in reads longer than the ring", mixed},
      {"back into released bytes, then on", {{0, 5000}, {5000, 9000}, {100, 20000}, {20100, 3000}, {23100, 4096}}},
      {"a jump ahead within the ring's reach and one beyond it",
       {{0, 100}, {9000, 100}, {9100, 5000}, {200000, 8192}, {208192, 10}, {14100, 70000}}},
      {"the same bytes twice", {{0, 4096}, {4096, 4096}, {4096, 4096}, {8192, 1}}},
      {"starting in the middle", {{150000, 1}, {150001, 50000}, {0, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own source, so none starts with a ring that another case has filled.
    auto source = PatchChunkerReadAheadFileSource::open(f.path, kSmallRing);
    ASSERT_TRUE(source);
    for (const auto& r : c.reads) {
      std::vector<std::uint8_t> out(r.len);
      ASSERT_TRUE(source->read_at(r.offset, out)) << "at " << r.offset;
      ASSERT_TRUE(std::equal(out.begin(), out.end(), f.bytes.begin() + std::ptrdiff_t(r.offset)))
          << r.len << " bytes at " << r.offset;
    }
  }
}

TEST(ReadAheadFileSource, ChunksAsThePlainSourceDoes) {
  File f((6u << 20) + 12345);
  auto plain = PatchChunkerFileSource::open(f.path);
  ASSERT_TRUE(plain);
  struct Case {
    std::uint8_t version;
    ReadAheadSettings ring;
  };
  // The small ring holds 16 KiB, as much as the smallest chunk and far less than the largest of
  // 256 KiB, so a chunk can need several refills.
  const Case cases[] = {{4, {}}, {4, kSmallRing}, {1, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << int(c.version) << ", block " << c.ring.block_len);
    const PatchChunkerContext ctx = context(c.version);
    PatchChunkerReadSettings settings{4194304, 4194304};
    auto expected = chunker_test::drain(PatchChunker::ChunkFileRange(settings, ctx, *plain, 0, 0, f.bytes.size()));
    ASSERT_FALSE(expected.error);
    auto ahead = PatchChunkerReadAheadFileSource::open(f.path, c.ring);
    ASSERT_TRUE(ahead);
    auto got = chunker_test::drain(PatchChunker::ChunkFileRange(settings, ctx, *ahead, 0, 0, f.bytes.size()));
    ASSERT_FALSE(got.error) << got.error->to_string();
    // Cuts at the maximum length alone would give 25 chunks, so more than 40 shows that the
    // content decided.
    EXPECT_GT(got.chunks.size(), 40u);
    EXPECT_EQ(got.chunks, expected.chunks);
  }
}

TEST(ReadAheadFileSource, FailsWhereAndAsThePlainSourceFails) {
  File f(50000);
  testing_support::TempDir other("read-ahead-dir");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::vector<Read> reads;  // the last one fails
  };
  // The reads are laid out around the file's 50000 bytes: 44096 + 6000 passes the end by 96 bytes,
  // 49000 + 1001 and 49999 + 2 by one.
  const Case cases[] = {
      {"across the end after reading ahead", f.path, {{0, 4096}, {4096, 40000}, {44096, 6000}}},
      {"wholly past the end", f.path, {{0, 4096}, {60000, 10}}},
      {"across the end on the first read", f.path, {{49000, 1001}}},
      {"past the end of a ring that reached it", f.path, {{0, 40000}, {40000, 9999}, {49999, 2}}},
      // Reading a folder fails with an I/O error, on the thread as well.
      {"an I/O error", other.path(), {{0, 10}}},
      {"an I/O error met ahead", other.path(), {{0, 10}, {10, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = PatchChunkerFileSource::open(c.path);
    auto ahead = PatchChunkerReadAheadFileSource::open(c.path, kSmallRing);
    ASSERT_TRUE(plain && ahead);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      // Both sources write into the same buffer, since only success and error are compared here,
      // not the bytes.
      std::vector<std::uint8_t> out(c.reads[i].len);
      auto want = plain->read_at(c.reads[i].offset, out);
      // Give the thread time to reach the failure before it is needed.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto got = ahead->read_at(c.reads[i].offset, out);
      ASSERT_EQ(got.has_value(), want.has_value()) << "read " << i;
      if (!want) {
        // The whole chain is compared, so the added thread must not show in what a caller gets to
        // see.
        EXPECT_EQ(got.error().chain(), want.error().chain());
        EXPECT_TRUE(got.error().get_if<PatchChunkerError::Io>());
      }
      // Guards the table itself: if the plain source could serve the last read, the case would
      // compare nothing but successes.
      if (i + 1 == c.reads.size()) EXPECT_FALSE(want) << "the case fails nowhere";
    }
  }
}

// Counts what the stream asks of the source it wraps.
class Counting final : public PatchChunkerSource {
 public:
  // Only a reference is kept, so the wrapped source has to outlive this object.
  explicit Counting(PatchChunkerSource& inner) : inner_(inner) {}
  std::size_t reads = 0;
  std::size_t lends = 0;
  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    ++reads;
    return inner_.read_at(offset, buffer);
  }
  // Passed on unchanged and not counted, so the stream sees the limit it would see on the wrapped
  // source.
  std::size_t lend_limit() const override { return inner_.lend_limit(); }
  std::expected<std::span<const std::uint8_t>, PatchChunkerError> lend(std::uint64_t offset,
                                                                        std::size_t len) override {
    ++lends;
    return inner_.lend(offset, len);
  }

 private:
  PatchChunkerSource& inner_;
};

TEST(ReadAheadFileSource, LendsTheChunksAndErrorsOfThePlainSource) {
  // 1.25 MiB, of which 1 MiB (the stream's window for these chunks) can be
  // lent beside a refill.
  constexpr ReadAheadSettings kLendingRing{65536, 20, 4};
  constexpr std::uint64_t kRingLen = 65536 * 20;
  // The small file fits into the ring of 1310720 bytes; the large one goes around it a little more
  // than eight times.
  File small(300 * 1024 + 5), large((10u << 20) + 12345);
  testing_support::TempDir folder("read-ahead-dir");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::uint8_t version;
    std::uint64_t start, end;
    // A question mark stands for an error whose text is not fixed here; it is compared only with
    // the plain source's chain.
    std::string error;  // empty: none
  };
  const std::uint64_t ls = large.bytes.size();
  const Case cases[] = {
      {"a file shorter than the ring", small.path, 4, 0, small.bytes.size(), ""},
      {"a file many rings long", large.path, 4, 0, ls, ""},
      {"many rings of SHA-512", large.path, 1, 0, ls, ""},
      {"a range from the middle", large.path, 4, 777777, ls - 1000, ""},
      {"SHA-512 from the middle", large.path, 1, 3 << 20, ls, ""},
      {"a range past the end", large.path, 4, 0, ls + 70000, "Read exact at hit EOF"},
      {"SHA-512 past the end", large.path, 1, 1 << 20, ls + 1, "Read exact at hit EOF"},
      {"an I/O error", folder.path(), 4, 0, 1 << 20, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchChunkerContext ctx = context(c.version);
    PatchChunkerReadSettings settings{4194304, 4194304};
    auto plain = PatchChunkerFileSource::open(c.path);
    ASSERT_TRUE(plain);
    auto want = chunker_test::drain(PatchChunker::ChunkFileRange(settings, ctx, *plain, 0, c.start, c.end));
    auto ahead = PatchChunkerReadAheadFileSource::open(c.path, kLendingRing);
    ASSERT_TRUE(ahead);
    // The zero reads expected below rest on this: the stream's window has to fit into what can be
    // lent.
    ASSERT_GE(ahead->lend_limit(), 1u << 20);
    Counting counted(*ahead);
    auto got = chunker_test::drain(PatchChunker::ChunkFileRange(settings, ctx, counted, 0, c.start, c.end));
    // Without a single read_at call, the chunks and also the errors must have come through lend().
    EXPECT_EQ(counted.reads, 0u);
    EXPECT_GT(counted.lends, 0u);
    // Checked in the failing cases too, so both sources must yield the same chunks in front of the
    // error.
    EXPECT_EQ(got.chunks, want.chunks);
    ASSERT_EQ(got.error.has_value(), !c.error.empty());
    if (got.error) {
      ASSERT_TRUE(want.error);
      EXPECT_EQ(got.error->chain(), want.error->chain());
      if (c.error != "?") EXPECT_EQ(got.error->to_string(), c.error);
    } else {
      EXPECT_FALSE(want.error);
      // Cuts at the maximum length would give the small file just 2 chunks.
      EXPECT_GT(got.chunks.size(), 3u);
    }
    if (c.path == large.path && c.error.empty()) {
      // Laps around the ring are counted from the start of the range, and a chunk wraps if its
      // first and last byte fall into different laps. With start 0, a chunk at 1300000 of 20000
      // bytes runs to 1319999 and so passes 1310720. The - 1 leaves out a chunk that ends exactly
      // with a lap.
      const bool straddles = std::any_of(got.chunks.begin(), got.chunks.end(), [&](const ChunkedRange& r) {
        return (r.offset - c.start) / kRingLen != (r.offset + r.length - 1 - c.start) / kRingLen;
      });
      EXPECT_TRUE(straddles) << "no chunk wraps around the ring";
    }
  }
}

TEST(ReadAheadFileSource, EndsPromptlyWhateverWasRead) {
  File f(1u << 20);
  struct Case {
    const char* name;
    std::vector<Read> reads;
  };
  // The cases leave the source in different states: untouched, with a ring nobody empties, and
  // after a jump to 500000, far outside the 16384 bytes it holds.
  const Case cases[] = {
      {"never read", {}},
      {"the ring left full", {{0, 10}}},
      {"a read beyond the ring's reach", {{0, 10}, {500000, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source belongs to the loop body, so its destructor runs at the end of each pass. That is
    // the step under test, and nothing tells the source to stop before it.
    auto source = PatchChunkerReadAheadFileSource::open(f.path, kSmallRing);
    ASSERT_TRUE(source);
    std::vector<std::uint8_t> out(10);
    for (const auto& r : c.reads) ASSERT_TRUE(source->read_at(r.offset, out));
    // Enough for the thread to fill the ring and fall asleep on it; a
    // destructor that could not wake it would hang here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace patcher_chunker
