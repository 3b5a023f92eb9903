#include "patcher-chunker/file_types/front_ends.hpp"
#include "patcher-chunker/tests/front_end_support.hpp"

namespace patcher_chunker::front_end_test {
namespace {

constexpr std::uint8_t kRiff = 7;

struct SubChunk {
  std::string id;
  Bytes data;
  bool pad = true;  // write the pad byte of an odd chunk
};

// A RIFF file: header with the given size (default: everything after the
// first 8 bytes), then the sub-chunks with their pad bytes.
Bytes riff(const std::vector<SubChunk>& chunks, std::optional<std::uint32_t> riff_size = std::nullopt,
           std::string_view magic = "RIFF") {
  Bytes out;
  put_text(out, magic);
  put_le<std::uint32_t>(out, 0);
  put_text(out, "WAVE");
  for (const auto& c : chunks) {
    put_text(out, c.id);
    put_le<std::uint32_t>(out, std::uint32_t(c.data.size()));
    append(out, c.data);
    if (c.data.size() % 2 == 1 && c.pad) out.push_back(0);
  }
  set_le<std::uint32_t>(out, 4, riff_size.value_or(std::uint32_t(out.size() - 8)));
  return out;
}

Bytes first_bytes(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(RiffFrontEnd, FormatErrors) {
  auto plus = [](Bytes b, std::size_t n) {
    b.resize(b.size() + n, 0x5A);
    return b;
  };
  Bytes big_chunk = riff({{"fmt ", random_bytes(100, 1)}, {"data", random_bytes(50, 2)}});
  set_le<std::uint32_t>(big_chunk, 12 + 8 + 100 + 4, 51);  // one byte more than is left
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Piece> pieces;
    std::string error;
  };
  const Case cases[] = {
      {"11 bytes", first_bytes(riff({}), 11), {}, "Invalid data: Truncated RIFF file header"},
      {"big-endian form", riff({{"fmt ", Bytes(16)}}, std::nullopt, "RIFX"), {}, "Invalid data: Invalid RIFF file"},
      {"64-bit form", riff({{"fmt ", Bytes(16)}}, std::nullopt, "RF64"), {}, "Invalid data: Invalid RIFF file"},
      {"RIFF size total - 7", riff({{"fmt ", Bytes(16)}}, 16 + 8 + 4 + 1), {}, "Invalid data: Truncated RIFF file"},
      {"13 bytes", plus(riff({}, 4), 1), {{0, 12}}, "Invalid data: Truncated RIFF file"},
      {"19 bytes", plus(riff({}, 4), 7), {{0, 12}}, "Invalid data: Truncated RIFF file"},
      {"chunk larger than the rest", big_chunk, {{0, 12}, {12, 120}}, "Invalid data: Truncated RIFF chunk"},
      {"3 stray bytes", plus(riff({{"fmt ", random_bytes(300, 3)}}), 3), {{0, 12}, {12, 320}},
       "Invalid data: Truncated RIFF file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_run(kRiff, c.data, c.pieces, c.error);
  }
}

TEST(RiffFrontEnd, Tilings) {
  // Header only: the 12-byte header as a single chunk.
  expect_run(kRiff, riff({}, 4), {{0, 12}});
  // RIFF size total - 8 is accepted.
  expect_run(kRiff, riff({{"fmt ", Bytes(16)}}), {{0, 12}, {12, 36}});
  // An odd chunk followed by more data takes its pad byte; the next starts one byte later.
  auto odd = riff({{"LIST", random_bytes(2001, 4)}, {"data", random_bytes(3000, 5)}});
  expect_run(kRiff, odd, {{0, 12}, {12, 12 + 8 + 2002}, {2022, 2022 + 3008}});
  // The same odd chunk at the very end has no pad byte.
  auto odd_last = riff({{"data", random_bytes(3001, 6), false}});
  expect_run(kRiff, odd_last, {{0, 12}, {12, odd_last.size()}});
  // Chunks behind the RIFF size are parsed as further sub-chunks.
  auto behind = riff({{"fmt ", Bytes(16)}, {"junk", random_bytes(500, 7)}}, 4 + 24);
  expect_run(kRiff, behind, {{0, 12}, {12, 36}, {36, behind.size()}});
}

TEST(RiffFrontEnd, RangeNotStartingAtZero) {
  auto inner = riff({{"fmt ", random_bytes(40, 8)}, {"data", random_bytes(2500, 9)}});
  Bytes data = random_bytes(777, 10);
  append(data, inner);
  append(data, random_bytes(300, 11));
  const std::uint64_t s = 777;
  expect_run(kRiff, data, {{s, s + 12}, {s + 12, s + 60}, {s + 60, s + inner.size()}}, "", s, s + inner.size());
}

TEST(RiffFrontEnd, ReadFailuresAndPieceErrorsEndTheStream) {
  auto data = riff({{"fmt ", random_bytes(1000, 12)}, {"data", random_bytes(1000, 13)}});
  struct Case {
    const char* name;
    std::uint64_t fail_at;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"file header", 5, {}},
      {"second sub-chunk header", 1020 + 4, {{0, 12}, {12, 1020}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(data);
    source.fail_at = c.fail_at;
    auto out = run_front_end(source, kRiff, 0, data.size());
    expect_pieces(out, data, c.pieces, "disk gone");
    EXPECT_TRUE(out.error->get_if<PatchChunkerError::Io>());
  }
  // A failure inside a piece's data comes after that piece's earlier chunks, and ends the stream.
  MemorySource source(data);
  source.fail_at = 600;
  auto out = run_front_end(source, kRiff, 0, data.size());
  EXPECT_EQ(chain_text(out.error), "disk gone");
  EXPECT_EQ(out.items_after_end, 0u);
  ASSERT_FALSE(out.chunks.empty());
  EXPECT_EQ(out.chunks.back().offset + out.chunks.back().length <= 600, true);
}

TEST(RiffFrontEnd, ReadsNothingBeforeTheFirstPull) {
  auto data = riff({{"fmt ", Bytes(16)}});
  MemorySource source(data);
  auto context = small_chunks();
  auto stream = PatchChunkerRIFF::ChunkFile(read_settings(), context, source, 0, data.size());
  EXPECT_EQ(source.reads, 0u);
  EXPECT_FALSE(stream.size_hint().upper);
  while (stream.next()) {
  }
  EXPECT_EQ(stream.size_hint().upper, 0u);
}

}  // namespace
}  // namespace patcher_chunker::front_end_test
