// RIFF files are cut along their top-level chunks: the 12-byte file header,
// then every sub-chunk with its header, data and pad byte. Sub-chunks are not
// descended into, and the RIFF size is only checked, never used as the loop
// bound, so bytes behind the RIFF chunk are read as further sub-chunks.

#include <array>
#include <cstring>

#include "patcher-chunker/file_types/front_ends.hpp"
#include "patcher-chunker/file_types/piece_stream.hpp"
#include "runtime/log.hpp"

namespace patcher_chunker {

namespace {

using file_types::load_le;
using file_types::NextPiece;
using file_types::PieceRange;

PatchChunkerError invalid(const char* message) { return PatchChunkerError::invalid_data(message); }

class RiffPlanner {
 public:
  RiffPlanner(PatchChunkerSource& source, std::uint64_t start, std::uint64_t end)
      : source_(source), start_(start), total_(end >= start ? end - start : 0) {}

  NextPiece next_piece() {
    switch (stage_) {
      case Stage::Header:
        return header();
      case Stage::SubChunks:
        return sub_chunk();
      case Stage::Closing:
        // The loop stops exactly at the range end, so this piece is empty.
        stage_ = Stage::Done;
        return PieceRange{start_ + cursor_, start_ + total_};
      case Stage::Done:
        break;
    }
    return std::nullopt;
  }

 private:
  enum class Stage { Header, SubChunks, Closing, Done };

  NextPiece header() {
    stage_ = Stage::Done;
    if (total_ < 12) return std::unexpected(invalid("Truncated RIFF file header"));
    std::array<std::uint8_t, 12> header{};
    if (auto r = source_.read_at(start_, header); !r) return std::unexpected(std::move(r.error()));
    if (std::memcmp(header.data(), "RIFF", 4) != 0) return std::unexpected(invalid("Invalid RIFF file"));
    if (load_le<std::uint32_t>(header, 4) > total_ - 8) return std::unexpected(invalid("Truncated RIFF file"));
    cursor_ = 12;
    stage_ = total_ == 12 ? Stage::Closing : Stage::SubChunks;
    return PieceRange{start_, start_ + 12};
  }

  NextPiece sub_chunk() {
    const std::uint64_t p = cursor_;
    stage_ = Stage::Done;
    if (total_ - p < 8) return std::unexpected(invalid("Truncated RIFF file"));
    std::array<std::uint8_t, 8> header{};
    if (auto r = source_.read_at(start_ + p, header); !r) return std::unexpected(std::move(r.error()));
    const std::uint64_t n = load_le<std::uint32_t>(header, 4);
    if (n > total_ - p - 8) return std::unexpected(invalid("Truncated RIFF chunk"));
    std::uint64_t q = p + 8 + n;
    // The pad byte of an odd chunk is not counted when the chunk ends the range.
    if (q < total_ && n % 2 == 1) ++q;
    cursor_ = q;
    stage_ = q < total_ ? Stage::SubChunks : Stage::Closing;
    return PieceRange{start_ + p, start_ + q};
  }

  PatchChunkerSource& source_;
  std::uint64_t start_;
  std::uint64_t total_;
  std::uint64_t cursor_ = 0;
  Stage stage_ = Stage::Header;
};

}  // namespace

ChunkedRangeStream PatchChunkerRIFF::ChunkFile(const PatchChunkerReadSettings& settings,
                                               const PatchChunkerContext& context, PatchChunkerSource& source,
                                               std::uint64_t start, std::uint64_t end) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher_chunker::file_types::riff", "PatchChunkerRIFF::ChunkFile",
                          {{"category", "cpu"}, {"start_offset", ""}, {"end_offset", ""}});
  return ChunkedRangeStream(std::make_unique<file_types::PieceStream<RiffPlanner>>(
      settings, context, source, RiffPlanner(source, start, end)));
}

}  // namespace patcher_chunker
