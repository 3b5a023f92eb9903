#pragma once
// Shared by the front-end tests: byte writers for the fixture builders, and
// the check that a front end yields exactly the generic chunks of the pieces
// it is expected to cut, followed by the expected error chain.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "patcher-chunker/chunker/chunker.hpp"
#include "patcher-chunker/tests/support/memory_source.hpp"

namespace patcher_chunker {
inline void PrintTo(const ChunkedRange& c, std::ostream* os) {
  *os << "{offset " << c.offset << ", length " << c.length << ", id " << c.id << "}";
}
}  // namespace patcher_chunker

namespace patcher_chunker::front_end_test {

using chunker_test::drain;
using chunker_test::Drained;
using chunker_test::MemorySource;
using chunker_test::random_bytes;
using Bytes = std::vector<std::uint8_t>;

struct Piece {
  std::uint64_t start;
  std::uint64_t end;
};

// Fails the read that starts exactly at `offset`; every other read is served from memory.
class FailReadAtSource final : public PatchChunkerSource {
 public:
  FailReadAtSource(const Bytes& bytes, std::uint64_t offset) : inner_(bytes), offset_(offset) {}
  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset == offset_) {
      return std::unexpected(PatchChunkerError::io(runtime::IoError::custom(runtime::IoErrorKind::Other, "disk gone")));
    }
    return inner_.read_at(offset, buffer);
  }

 private:
  MemorySource inner_;
  std::uint64_t offset_;
};

// Small chunks, so that most pieces are cut into several.
inline PatchChunkerContext small_chunks() {
  PatchChunkerContext c;
  c.chunking_version = 4;
  c.hash_kind = 2;
  c.min_chunk_len = 64;
  c.avg_chunk_len = 256;
  c.max_chunk_len = 1024;
  return c;
}

inline const PatchChunkerReadSettings& read_settings() {
  static const PatchChunkerReadSettings settings{4096, 4096};
  return settings;
}

template <class T>
void put_le(Bytes& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(std::uint8_t(std::uint64_t(value) >> (8 * i)));
}
template <class T>
void put_be(Bytes& out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(std::uint8_t(std::uint64_t(value) >> (8 * i)));
}
template <class T>
void set_le(Bytes& out, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = std::uint8_t(std::uint64_t(value) >> (8 * i));
}
template <class T>
void set_be(Bytes& out, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = std::uint8_t(std::uint64_t(value) >> (8 * (sizeof(T) - 1 - i)));
}
inline void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The error chain on one line, outermost layer first.
inline std::string chain_text(const std::optional<PatchChunkerError>& error) {
  if (!error) return "<none>";
  std::string out;
  for (const auto& layer : error->chain()) out += (out.empty() ? "" : " / ") + layer;
  return out;
}

// What the generic chunker yields for each piece, in order.
inline std::vector<ChunkedRange> generic_chunks(const Bytes& data, const std::vector<Piece>& pieces,
                                                const PatchChunkerContext& context = small_chunks()) {
  MemorySource source(data);
  std::vector<ChunkedRange> out;
  for (const auto& piece : pieces) {
    auto drained = drain(PatchChunker::ChunkFileRange(read_settings(), context, source, 0, piece.start, piece.end));
    EXPECT_FALSE(drained.error) << chain_text(drained.error);
    out.insert(out.end(), drained.chunks.begin(), drained.chunks.end());
  }
  return out;
}

inline Drained run_front_end(PatchChunkerSource& source, std::uint8_t file_type, std::uint64_t start,
                             std::uint64_t end, const PatchChunkerContext& context = small_chunks()) {
  return drain(PatchChunker::ChunkFileRange(read_settings(), context, source, file_type, start, end));
}

// The front end yields the generic chunks of `pieces`, then `error` (empty: none), then nothing.
inline void expect_pieces(const Drained& out, const Bytes& data, const std::vector<Piece>& pieces,
                          const std::string& error = "", const PatchChunkerContext& context = small_chunks()) {
  EXPECT_EQ(chain_text(out.error), error.empty() ? "<none>" : error);
  EXPECT_EQ(out.items_after_end, 0u);
  auto expected = generic_chunks(data, pieces, context);
  ASSERT_EQ(out.chunks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(out.chunks[i], expected[i]) << "chunk " << i << " at " << expected[i].offset;
  }
}

inline void expect_run(std::uint8_t file_type, const Bytes& data, const std::vector<Piece>& pieces,
                       const std::string& error = "", std::uint64_t start = 0,
                       std::optional<std::uint64_t> end = std::nullopt) {
  MemorySource source(data);
  auto out = run_front_end(source, file_type, start, end.value_or(data.size()));
  expect_pieces(out, data, pieces, error);
}

}  // namespace patcher_chunker::front_end_test
