#pragma once
// What the structural front ends share: a stream that asks a format-specific
// planner for one piece at a time, cuts each piece with the generic chunker
// (file type 0) and forwards its items, plus bounds-checked readers of the
// integers those formats store. Planners decide their next piece only after
// the previous one has been forwarded to its end, so a format error found
// late comes after every chunk of the pieces before it.

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "patcher-chunker/chunker/chunker.hpp"

namespace patcher_chunker::file_types {

struct PieceRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Next piece, no more pieces (std::nullopt), or the error that ends the stream.
using NextPiece = std::expected<std::optional<PieceRange>, PatchChunkerError>;

// Planner: `NextPiece next_piece()`, called after the previous piece has ended.
template <class Planner>
class PieceStream final : public ChunkedRangeStreamBody {
 public:
  PieceStream(const PatchChunkerReadSettings& settings, const PatchChunkerContext& context,
              PatchChunkerSource& source, Planner planner)
      : settings_(settings), context_(context), source_(source), planner_(std::move(planner)) {}

  bool finished() const override { return finished_; }

  std::optional<ChunkedRangeItem> next() override {
    if (finished_) return std::nullopt;
    for (;;) {
      if (piece_) {
        auto item = piece_->next();
        if (item) {
          if (!item->has_value()) finish();
          return item;
        }
        piece_.reset();
      }
      auto step = planner_.next_piece();
      if (!step) {
        finish();
        return std::unexpected(std::move(step.error()));
      }
      if (!*step) {
        finish();
        return std::nullopt;
      }
      piece_.emplace(PatchChunker::ChunkFileRange(settings_, context_, source_, 0, (*step)->start, (*step)->end));
    }
  }

 private:
  void finish() {
    finished_ = true;
    piece_.reset();
  }

  const PatchChunkerReadSettings& settings_;
  const PatchChunkerContext& context_;
  PatchChunkerSource& source_;
  Planner planner_;
  std::optional<ChunkedRangeStream> piece_;
  bool finished_ = false;
};

template <class T>
T load_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = T(value << 8) | T(bytes[at + i]);
  return value;
}

template <class T>
T load_be(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = T(value << 8) | T(bytes[at + i]);
  return value;
}

// Rounds up to a multiple of 16, or nothing when that does not fit 64 bits.
inline std::optional<std::uint64_t> round_up_16(std::uint64_t value) {
  if (value > UINT64_MAX - 15) return std::nullopt;
  return (value + 15) & ~std::uint64_t(15);
}

}  // namespace patcher_chunker::file_types
