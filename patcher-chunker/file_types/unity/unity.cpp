// UnityFS archives are cut block by block: only the stored bytes of the data
// blocks are chunked, each block as a piece of its own. The header, the block
// table and anything behind the last block yield no chunk.
//
// Every size and offset comes from the file, so comparisons are made in exact
// arithmetic: an offset past the range end is "nothing left", never a wrapped
// difference.

#include <lz4.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "patcher-chunker/file_types/front_ends.hpp"
#include "patcher-chunker/file_types/piece_stream.hpp"
#include "runtime/log.hpp"

namespace patcher_chunker {

namespace {

using file_types::load_be;
using file_types::NextPiece;
using file_types::PieceRange;

// 64 MiB. Bounds the buffers allocated from sizes in the file and keeps both lengths within the
// int parameters of LZ4.
constexpr std::uint64_t kMaxTableLen = 0x4000000;
constexpr std::uint64_t kBlockRecordLen = 10;
constexpr std::uint64_t kTableHeaderLen = 20;

std::unexpected<PatchChunkerError> invalid_archive(std::string message) {
  return std::unexpected(PatchChunkerError::invalid_data(std::move(message)));
}

// `need` bytes do not fit from `offset` (an offset beyond the end never fits).
bool does_not_fit(std::uint64_t total, std::uint64_t offset, std::uint64_t need) {
  // The first test protects the subtraction from wrapping. With a total of 100 and an offset of
  // 90, 10 bytes fit and 11 do not.
  return offset > total || total - offset < need;
}

std::uint64_t align_16(std::uint64_t value) {
  // An end that does not fit 64 bits lies past every range, so the next fit check fails.
  return file_types::round_up_16(value).value_or(UINT64_MAX);
}

// Parses the header and block table on the first call, then turns one table record into one piece
// per call. Offsets it keeps are relative to start_, while the pieces it returns are absolute.
class UnityPlanner {
 public:
  UnityPlanner(PatchChunkerSource& source, std::uint64_t start, std::uint64_t end)
      : source_(source), start_(start), end_(std::max(start, end)), total_(end_ - start) {}

  NextPiece next_piece() {
    if (!parsed_) {
      parsed_ = true;
      // Set before parsing and cleared only on success, so after a parse error later calls report
      // no more pieces.
      done_ = true;
      if (auto r = parse(); !r) return std::unexpected(std::move(r.error()));
      done_ = false;
    }
    if (done_ || block_ >= block_count_) {
      done_ = true;
      table_ = {};
      return std::nullopt;
    }
    // Records follow the 20-byte table header, and the stored size sits 4 bytes into each, hence
    // 24: block 0 is read at byte 24, block 1 at 34. parse() has already checked that all records
    // lie inside table_.
    const std::uint64_t stored = load_be<std::uint32_t>(table_, 24 + kBlockRecordLen * block_);
    ++block_;
    // Checked per block, so a truncated archive still yields the chunks of the blocks before the
    // one that does not fit.
    if (does_not_fit(total_, data_, stored)) {
      done_ = true;
      return invalid_archive("Truncated Unity archive");
    }
    PieceRange piece{start_ + data_, start_ + data_ + stored};
    // Blocks lie back to back, so the next one starts where this one ends.
    data_ += stored;
    return piece;
  }

 private:
  // Reads a NUL-terminated string between absolute offsets p and q, 64 bytes at a time.
  std::expected<std::string, PatchChunkerError> read_string(std::uint64_t p, std::uint64_t q) {
    std::string out;
    std::array<std::uint8_t, 64> piece{};
    for (std::uint64_t at = p; at < q;) {
      const auto n = std::size_t(std::min<std::uint64_t>(64, q - at));
      auto bytes = std::span(piece).first(n);
      if (auto r = source_.read_at(at, bytes); !r) return std::unexpected(std::move(r.error()));
      const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t(0));
      out.append(bytes.begin(), nul);
      // The string may span several reads; only the bytes before the NUL are kept.
      if (nul != bytes.end()) return out;
      at += n;
    }
    return std::unexpected(PatchChunkerError::invalid_data(fmt::format("Truncated string at offset {}", p)));
  }

  // Unlike read_string, takes an offset relative to start_. Callers check the fit first.
  std::expected<void, PatchChunkerError> read(std::uint64_t offset, std::span<std::uint8_t> into,
                                              const char* context) {
    if (auto r = source_.read_at(start_ + offset, into); !r) {
      return std::unexpected(std::move(r.error()).with_context(context));
    }
    return {};
  }

  std::expected<void, PatchChunkerError> parse() {
    auto signature = read_string(start_, end_);
    if (!signature) return std::unexpected(std::move(signature.error()).with_context("Error reading Unity archive signature"));
    if (*signature != "UnityFS") return invalid_archive("Invalid Unity archive signature");
    // The version follows the seven signature characters and their NUL, so it starts at byte 8.
    if (does_not_fit(total_, 8, 4)) return invalid_archive("Truncated Unity archive");
    std::array<std::uint8_t, 4> version_bytes{};
    if (auto r = read(8, version_bytes, "Error reading Unity archive version"); !r) return r;
    const auto version = load_be<std::uint32_t>(version_bytes, 0);
    if (version > 8) return invalid_archive(fmt::format("Unsupported Unity archive version {}", version));

    auto unity_version = read_string(start_ + 12, end_);
    if (!unity_version) {
      return std::unexpected(std::move(unity_version.error()).with_context("Error reading Unity archive Unity version"));
    }
    const std::uint64_t a = unity_version->size();
    auto generator = read_string(start_ + 13 + a, end_);
    if (!generator) {
      return std::unexpected(std::move(generator.error()).with_context("Error reading Unity archive generator version"));
    }
    // Both strings start after the 12 fixed bytes and each ends with a NUL. Lengths of 10 and 11
    // give h = 14 + 10 + 11 = 35.
    const std::uint64_t h = 14 + a + generator->size();
    if (does_not_fit(total_, h, 20)) return invalid_archive("Truncated Unity archive");
    std::array<std::uint8_t, 20> header{};
    if (auto r = read(h, header, "Error reading Unity archive header"); !r) return r;
    const std::uint64_t compressed_len = load_be<std::uint32_t>(header, 8);
    const std::uint64_t table_len = load_be<std::uint32_t>(header, 12);
    const std::uint32_t flags = load_be<std::uint32_t>(header, 16);
    for (std::uint64_t len : {compressed_len, table_len}) {
      if (len > kMaxTableLen) return invalid_archive(fmt::format("Unity archive metadata size too large at {} bytes", len));
    }

    // From version 7 on the header is padded to 16 bytes: with h = 35 it ends at 64 instead of 55.
    // The padding is counted from start_, not from the beginning of the source.
    const std::uint64_t header_end = version >= 7 ? align_16(h + 20) : h + 20;
    if (does_not_fit(total_, header_end, compressed_len)) {
      return invalid_archive("Invalid Unity archive compressed metadata size");
    }
    std::uint64_t table_at = header_end;
    if (flags & 0x80) {
      // The table is at the end of the range and the blocks follow the header directly. The fit
      // check above keeps this subtraction from wrapping.
      table_at = total_ - compressed_len;
      data_ = header_end;
    } else if (flags & 0x200) {
      // The blocks start at the next multiple of 16 behind the table: a header end of 64 and a
      // table of 100 bytes give 176 instead of 164.
      data_ = align_16(header_end + compressed_len);
    } else {
      data_ = header_end + compressed_len;
    }

    const std::uint32_t compression = flags & 0x3F;
    if (compression == 0) {
      // An uncompressed table is read with table_len, while the earlier check covered only
      // compressed_len, so it needs its own.
      if (does_not_fit(total_, table_at, table_len)) return invalid_archive("Truncated Unity archive");
      table_.assign(std::size_t(table_len), 0);
      if (auto r = read(table_at, table_, "Error reading Unity archive metadata"); !r) return r;
    } else {
      std::vector<std::uint8_t> stored(std::size_t(compressed_len), 0);
      if (auto r = read(table_at, stored, "Error reading Unity archive metadata"); !r) return r;
      if (compression == 2 || compression == 3) {
        table_.assign(std::size_t(table_len), 0);
        int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()),
                                           reinterpret_cast<char*>(table_.data()), int(compressed_len), int(table_len));
        if (produced < 0) produced = -1;  // the library's negative codes all mean "malformed"
        // A shorter result is refused too; otherwise the zeros left at the end of table_ could be
        // read as block records.
        if (produced < 0 || std::uint64_t(produced) != table_len) {
          return invalid_archive(
              fmt::format("Error decompressing Unity archive metadata: LZ4_decompress_safe returned {}", produced));
        }
      } else if (compression == 1) {
        return invalid_archive("Unsupported non-chunk-based compression LZMA in Unity archive");
      } else if (compression == 4) {
        return invalid_archive("Unsupported non-chunk-based compression LZHAM in Unity archive");
      } else {
        return invalid_archive(fmt::format("Unknown Unity archive compression type: {}", compression));
      }
    }

    if (table_.size() < kTableHeaderLen) return invalid_archive("Truncated Unity archive metadata");
    block_count_ = load_be<std::uint32_t>(table_, 16);
    // block_count_ is 64 bits wide though it is loaded from 32, so the product cannot wrap. Three
    // blocks need 20 + 30 = 50 bytes. This check is what lets next_piece() index table_ without
    // testing again.
    if (table_.size() < kTableHeaderLen + kBlockRecordLen * block_count_) {
      return invalid_archive("Truncated Unity archive metadata");
    }
    return {};
  }

  PatchChunkerSource& source_;
  std::uint64_t start_;
  std::uint64_t end_;
  std::uint64_t total_;
  std::vector<std::uint8_t> table_;
  // Start of the next block's stored bytes, relative to start_; parse() sets it and each piece
  // moves it on.
  std::uint64_t data_ = 0;
  std::uint64_t block_ = 0;
  std::uint64_t block_count_ = 0;
  bool parsed_ = false;
  bool done_ = false;
};

}  // namespace

ChunkedRangeStream PatchChunkerUnity::ChunkFile(const PatchChunkerReadSettings& settings,
                                                const PatchChunkerContext& context, PatchChunkerSource& source,
                                                std::uint64_t start, std::uint64_t end) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher_chunker::file_types::unity",
                          "PatchChunkerUnity::ChunkFile",
                          {{"category", "cpu"}, {"start_offset", ""}, {"end_offset", ""}});
  // Creating the stream reads nothing; parsing waits for the first next(). The planner is moved
  // into the stream, but settings, context and source are held by reference and must outlive it.
  return ChunkedRangeStream(std::make_unique<file_types::PieceStream<UnityPlanner>>(
      settings, context, source, UnityPlanner(source, start, end)));
}

}  // namespace patcher_chunker
