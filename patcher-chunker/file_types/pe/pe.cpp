// PE images are cut in three pieces: the headers, the section data, and the
// attribute certificate table with everything behind it. Signing an image
// only changes the last piece, so the section data keeps its chunks. Only the
// DOS header and the NT headers are read.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "patcher-chunker/file_types/front_ends.hpp"
#include "patcher-chunker/file_types/piece_stream.hpp"
#include "runtime/log.hpp"

namespace patcher_chunker {

namespace {

using file_types::load_le;
using file_types::NextPiece;
using file_types::PieceRange;

// Long enough to include the 32-bit field at byte 60, which gives the offset of the NT headers.
constexpr std::uint64_t kDosHeaderLen = 64;
// PE32+ headers with 16 data directories; read for PE32 images as well.
constexpr std::uint64_t kNtHeadersLen = 264;
constexpr std::uint32_t kCertificateDirectory = 4;

std::unexpected<PatchChunkerError> invalid_pe(std::string message) {
  return std::unexpected(PatchChunkerError::invalid_data(std::move(message)));
}

// Hands PieceStream three adjoining pieces that together cover the range. With a length of 1000,
// headers of 400 and a certificate offset of 900, they are 0-400, 400-900 and 900-1000, each
// shifted by start_. Without a certificate the second is 400-1000 and the third is empty.
class PePlanner {
 public:
  PePlanner(PatchChunkerSource& source, std::uint64_t start, std::uint64_t end)
      : source_(source), start_(start), end_(std::max(start, end)) {}

  NextPiece next_piece() {
    // The increment takes effect before parse_headers runs, and parse_headers then sets next_
    // itself: 1 on success, 3 on failure, so a call after an error gets std::nullopt.
    switch (next_++) {
      case 0: {
        if (auto r = parse_headers(); !r) return std::unexpected(std::move(r.error()));
        return PieceRange{start_, start_ + headers_len_};
      }
      case 1:
        return PieceRange{start_ + headers_len_, start_ + signature_offset_};
      case 2:
        return PieceRange{start_ + signature_offset_, end_};
      default:
        return std::nullopt;
    }
  }

 private:
  std::expected<void, PatchChunkerError> parse_headers() {
    next_ = 3;  // any failure ends the stream
    const std::uint64_t length = end_ - start_;
    if (length < kDosHeaderLen) return invalid_pe("Truncated PE file");
    std::array<std::uint8_t, kDosHeaderLen> dos{};
    if (auto r = source_.read_at(start_, dos); !r) return r;
    if (load_le<std::uint16_t>(dos, 0) != 0x5A4D) return invalid_pe("Invalid PE DOS signature");
    const std::uint64_t nt_offset = load_le<std::uint32_t>(dos, 60);
    // Checked first so that the subtraction in the next test cannot wrap.
    if (length < nt_offset) return invalid_pe("Invalid PE header offset");
    if (length - nt_offset < kNtHeadersLen) return invalid_pe("Truncated PE header");
    std::array<std::uint8_t, kNtHeadersLen> nt{};
    if (auto r = source_.read_at(start_ + nt_offset, nt); !r) return r;
    if (load_le<std::uint32_t>(nt, 0) != 0x4550) return invalid_pe("Invalid PE NT signature");

    const auto magic = load_le<std::uint16_t>(nt, 24);
    std::size_t directory_count_at = 0;
    std::size_t certificate_at = 0;
    // The directories start at byte 120 of these headers for PE32 and at 136 for PE32+. Entries
    // take 8 bytes, so entry 4 is at 120 + 32 = 152 or 136 + 32 = 168; the directory count is the
    // 4 bytes just before the first entry.
    if (magic == 0x10B) {
      directory_count_at = 116;
      certificate_at = 152;
    } else if (magic == 0x20B) {
      directory_count_at = 132;
      certificate_at = 168;
    } else {
      return invalid_pe(fmt::format("Unsupported PE type {}", magic));
    }
    const std::uint64_t headers_len = load_le<std::uint32_t>(nt, 84);
    const std::uint32_t directory_count = load_le<std::uint32_t>(nt, directory_count_at);
    const std::uint64_t certificate = load_le<std::uint32_t>(nt, certificate_at);
    // A missing certificate table, or one pointing outside the range, leaves
    // the last piece empty.
    const bool has_certificate = certificate != 0 && directory_count > kCertificateDirectory && certificate <= length;
    // The certificate entry holds a file offset, not a virtual address, so it can serve directly
    // as a cut position relative to start_.
    const std::uint64_t signature_offset = has_certificate ? certificate : length;
    // These two checks keep headers_len <= signature_offset <= length, so no piece runs backwards,
    // overlaps another or leaves the range.
    if (headers_len > length) return invalid_pe(fmt::format("Invalid PE header size {}", headers_len));
    if (signature_offset < headers_len) return invalid_pe(fmt::format("Invalid PE signature offset {}", signature_offset));
    headers_len_ = headers_len;
    signature_offset_ = signature_offset;
    next_ = 1;
    return {};
  }

  PatchChunkerSource& source_;
  std::uint64_t start_;
  std::uint64_t end_;
  std::uint64_t headers_len_ = 0;
  std::uint64_t signature_offset_ = 0;
  int next_ = 0;
};

}  // namespace

ChunkedRangeStream PatchChunkerPE::ChunkFile(const PatchChunkerReadSettings& settings,
                                             const PatchChunkerContext& context, PatchChunkerSource& source,
                                             std::uint64_t start, std::uint64_t end) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher_chunker::file_types::pe", "PatchChunkerPE::ChunkFile",
                          {{"category", "cpu"}, {"start_offset", ""}, {"end_offset", ""}});
  // Nothing is read yet: the headers are parsed on the stream's first next(), and their errors
  // arrive there as items. The stream keeps references to settings, context and source, so these
  // must outlive it.
  return ChunkedRangeStream(
      std::make_unique<file_types::PieceStream<PePlanner>>(settings, context, source, PePlanner(source, start, end)));
}

}  // namespace patcher_chunker
