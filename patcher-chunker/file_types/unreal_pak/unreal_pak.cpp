// Pak archives are cut along their entries: the pieces run from one entry's
// record to the next one's, with the bytes in front of the first entry and
// behind the last one's data as pieces of their own, so they tile the range.
// A pak wrapped in a PFS container lies in the container's tail; the bytes
// in front of it are one more piece.

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "patcher-chunker/file_types/front_ends.hpp"
#include "patcher-chunker/file_types/piece_stream.hpp"
#include "patcher-chunker/file_types/unreal_pak/pak_index.hpp"
#include "runtime/log.hpp"

namespace patcher_chunker {

namespace {

using file_types::load_le;
using file_types::NextPiece;
using file_types::PieceRange;
namespace pak = file_types::unreal_pak;

// Also the least length accepted for a range without a container, because the header is read
// before it is known which kind it is.
constexpr std::size_t kContainerHeaderLen = 72;

PatchChunkerError invalid(std::string message) { return PatchChunkerError::invalid_data(std::move(message)); }
// Context for failures before the index is reached; entries_error covers those from locating the
// index onwards.
PatchChunkerError info_error(std::string message) {
  return invalid(std::move(message)).with_context("Error reading Pak info");
}
PatchChunkerError entries_error(PatchChunkerError error) {
  return std::move(error).with_context("Error loading Pak file entries");
}

// Produces the pieces one call at a time as a small state machine. The container check must come
// first, since it sets the base and length that the footer, index and piece steps rely on. The
// index is loaded only when a piece after the container's is asked for, so a broken pak inside a
// container fails after that first piece has been handed out.
class PakPlanner {
 public:
  // A reversed range is clamped to an empty one, so end_ - start_ cannot wrap; it then fails as a
  // truncated pak of size 0.
  PakPlanner(const PatchChunkerContext& context, PatchChunkerSource& source, std::uint64_t start, std::uint64_t end)
      : context_(context), source_(source), start_(start), end_(std::max(start, end)) {}

  NextPiece next_piece() {
    switch (stage_) {
      case Stage::Container: {
        // Done is set before the work that can fail, and the next stage only after it succeeds. An
        // error is thus reported once, and later calls return nothing instead of retrying.
        stage_ = Stage::Done;
        auto container = detect_container();
        if (!container) return std::unexpected(std::move(container.error()));
        stage_ = Stage::Pak;
        if (*container) return **container;
        return next_piece();
      }
      case Stage::Pak: {
        stage_ = Stage::Done;
        if (auto r = plan_pieces(); !r) return std::unexpected(std::move(r.error()));
        stage_ = Stage::Pieces;
        return next_piece();
      }
      case Stage::Pieces:
        if (next_ < pieces_.size()) return pieces_[next_++];
        stage_ = Stage::Done;
        // Frees the piece list now rather than when the planner is destroyed.
        pieces_ = {};
        return std::nullopt;
      case Stage::Done:
        break;
    }
    return std::nullopt;
  }

 private:
  enum class Stage { Container, Pak, Pieces, Done };

  // Where the pak lies, and the container piece in front of it, if any.
  std::expected<std::optional<PieceRange>, PatchChunkerError> detect_container() {
    const std::uint64_t length = end_ - start_;
    // Defaults for a bare pak, which fills the whole range; they stay in place when the magic does
    // not match.
    base_ = start_;
    pak_length_ = length;
    if (length < kContainerHeaderLen) return std::unexpected(info_error(fmt::format("Truncated Pak file of size {}", length)));
    std::array<std::uint8_t, kContainerHeaderLen> header{};
    if (!source_.read_at(start_, header)) return std::unexpected(invalid("Error reading Pak"));
    if (std::memcmp(header.data(), "PFSC", 4) != 0) return std::nullopt;

    // The header is read once more, as the container reader itself does.
    header = {};
    if (!source_.read_at(start_, header)) return std::unexpected(invalid("Error reading Pak"));
    if (std::memcmp(header.data(), "PFSC", 4) != 0) return std::unexpected(invalid("Not a Sony PFS container"));
    const auto format_version = load_le<std::uint16_t>(header, 4);
    if (format_version != 3) {
      return std::unexpected(invalid(fmt::format("Unsupported Sony PFS container format version {}", format_version)));
    }
    if (header[9] != 0) return std::unexpected(invalid("Unsupported compressed Sony PFS container"));
    const auto embedded = load_le<std::uint64_t>(header, 16);
    // Keeps the subtraction below from going in front of start_.
    if (embedded == 0 || embedded > length) return std::unexpected(invalid("Invalid Sony PFS container header"));
    // The pak is aligned to the end of the range. With start 1000, end 6000 and 4000 embedded
    // bytes, the base is 2000 and the container piece is 1000 to 2000. When the pak fills the
    // range there is no such piece, as it would be empty.
    base_ = end_ - embedded;
    pak_length_ = embedded;
    if (embedded < length) return PieceRange{start_, base_};
    return std::nullopt;
  }

  std::expected<void, PatchChunkerError> plan_pieces() {
    // The container header may give any nonzero length, so the 72-byte check does not cover this.
    // It also keeps the tail read from starting in front of the pak.
    if (pak_length_ < pak::kFooterAreaLen) {
      return std::unexpected(info_error(fmt::format("Truncated Pak file of size {}", pak_length_)));
    }
    std::array<std::uint8_t, pak::kFooterAreaLen> tail{};
    if (!source_.read_at(end_ - pak::kFooterAreaLen, tail)) return std::unexpected(info_error("Error reading Pak"));
    auto info = pak::find_footer(tail);
    if (!info) return std::unexpected(info_error(std::move(info.error())));

    auto entries = load_entries(*info);
    if (!entries) return std::unexpected(std::move(entries.error()));
    build_pieces(std::move(*entries));
    return {};
  }

  std::expected<std::vector<pak::EntryPosition>, PatchChunkerError> load_entries(const pak::PakInfo& info) {
    // Compared by subtraction because offset + size could wrap around 64 bits; the first test
    // keeps the subtraction from going below zero.
    if (info.index_offset > pak_length_ || info.index_size > pak_length_ - info.index_offset) {
      return std::unexpected(entries_error(invalid("Invalid entries offset")));
    }
    // Checked before the buffer is allocated, since the size comes straight from the file.
    if (info.index_size > pak::kMaxIndexLen) {
      return std::unexpected(entries_error(invalid(fmt::format("Index too large at {} bytes", info.index_size))));
    }
    std::vector<std::uint8_t> index(std::size_t(info.index_size), 0);
    if (!source_.read_at(base_ + info.index_offset, index)) {
      return std::unexpected(entries_error(invalid("Error reading Pak")));
    }
    // The hash must match before parsing, so parse_index sees only bytes the footer vouches for.
    // Decryption works on this local buffer; the source is not changed.
    auto verified = info.index_encrypted ? pak::decrypt_index(index, context_.pak_key, info.index_hash)
                                         : pak::verify_plain_index(index, info.index_hash);
    if (!verified) return std::unexpected(entries_error(std::move(verified.error())));
    auto entries = pak::parse_index(index, info, pak_length_);
    if (!entries) {
      return std::unexpected(entries_error(invalid(std::move(entries.error())).with_context("Error loading Pak index")));
    }
    return std::move(*entries);
  }

  // Turns entry positions, which are relative to the pak, into absolute pieces without gaps or
  // overlaps. With base 0, a pak of 1000 bytes, offsets 300, 100, 100 and the last entry's data
  // ending at 400, the pieces are 0-100, 100-300, 300-400 and 400-1000.
  void build_pieces(std::vector<pak::EntryPosition> entries) {
    // By offset; entries with equal offsets keep their index order.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // std::sort is not stable, so the index breaks ties. The order matters for the last entry,
    // whose data end places the final cut.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return entries[a].offset != entries[b].offset ? entries[a].offset < entries[b].offset : a < b;
    });
    std::vector<pak::EntryPosition> sorted;
    sorted.reserve(entries.size());
    for (auto i : order) sorted.push_back(entries[i]);
    entries = std::move(sorted);
    auto add = [&](std::uint64_t from, std::uint64_t to) {
      // Drops empty pieces, such as those between entries with equal offsets or in front of an
      // entry at offset 0.
      if (from < to) pieces_.push_back({base_ + from, base_ + to});
    };
    if (entries.empty()) {
      pieces_.push_back({base_, end_});
      return;
    }
    add(0, entries.front().offset);
    // Each piece runs to the next record and not to its own data end, so padding between entries
    // stays with the earlier one.
    for (std::size_t j = 0; j + 1 < entries.size(); ++j) add(entries[j].offset, entries[j + 1].offset);
    const auto& last = entries.back();
    // The sum cannot overflow or pass the end of the pak: parse_index has checked both for every
    // entry.
    add(last.offset, last.data_start + last.data_size);
    add(last.data_start + last.data_size, pak_length_);
  }

  // Context and source are held by reference, so both must outlive the planner and the stream that
  // owns it.
  const PatchChunkerContext& context_;
  PatchChunkerSource& source_;
  std::uint64_t start_;
  std::uint64_t end_;
  // Absolute position of the pak's first byte; offsets in the footer and the index count from
  // here.
  std::uint64_t base_ = 0;
  std::uint64_t pak_length_ = 0;
  std::vector<PieceRange> pieces_;
  std::size_t next_ = 0;
  Stage stage_ = Stage::Container;
};

}  // namespace

ChunkedRangeStream PatchChunkerUnrealPak::ChunkFile(const PatchChunkerReadSettings& settings,
                                                    const PatchChunkerContext& context, PatchChunkerSource& source,
                                                    std::uint64_t start, std::uint64_t end) {
  // The context carries the pak key: nothing of it goes into the span.
  runtime::log::Span span(runtime::log::Level::Info, "patcher_chunker::file_types::unreal_pak",
                          "PatchChunkerUnrealPak::ChunkFile",
                          {{"category", "cpu"}, {"start_offset", ""}, {"end_offset", ""}});
  // Building the planner reads nothing from the source; reads and their errors come with the calls
  // to next_piece.
  return ChunkedRangeStream(std::make_unique<file_types::PieceStream<PakPlanner>>(
      settings, context, source, PakPlanner(context, source, start, end)));
}

}  // namespace patcher_chunker
