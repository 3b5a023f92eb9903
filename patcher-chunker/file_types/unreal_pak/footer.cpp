/*
 * Finds the footer by trying each known layout against the end of the pak, since the footer's size
 * depends on a version stored inside it. When none fits, a second scan only chooses which error to
 * report.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "patcher-chunker/file_types/piece_stream.hpp"
#include "patcher-chunker/file_types/unreal_pak/pak_index.hpp"

namespace patcher_chunker::file_types::unreal_pak {

namespace {

constexpr std::uint32_t kMagic = 0x5A6F12E1;

// The size runs from the footer's first byte to the end of the pak. Size 61 is exactly the fields
// read below: 16 + 1 + 4 + 4 + 8 + 8 + 20; larger layouts have further bytes behind the hash.
struct Candidate {
  std::size_t size;
  std::uint32_t version;
  bool wide_compression_field;
};

// Tried in this order; the first whose magic and version match wins.
constexpr Candidate kCandidates[] = {
    {221, 12, true}, {221, 11, true}, {221, 10, true}, {222, 9, true}, {221, 8, true},
    {189, 8, false}, {61, 7, true},   {45, 6, true},   {45, 5, true},
};

}  // namespace

std::expected<PakInfo, std::string> find_footer(std::span<const std::uint8_t, kFooterAreaLen> tail) {
  for (const auto& candidate : kCandidates) {
    // Size 222 starts at tail byte 0, 221 at byte 1 and 45 at byte 177.
    auto footer = std::span<const std::uint8_t>(tail).subspan(kFooterAreaLen - candidate.size);
    // Versions 5 and 6 have no key identifier in front of the flag.
    const std::size_t flag_at = candidate.size == 45 ? 0 : 16;
    if (load_le<std::uint32_t>(footer, flag_at + 1) != kMagic ||
        load_le<std::uint32_t>(footer, flag_at + 5) != candidate.version) {
      continue;
    }
    PakInfo info;
    info.index_encrypted = footer[flag_at] != 0;
    info.version = candidate.version;
    info.index_offset = load_le<std::uint64_t>(footer, flag_at + 9);
    info.index_size = load_le<std::uint64_t>(footer, flag_at + 17);
    std::memcpy(info.index_hash.data(), footer.data() + flag_at + 25, info.index_hash.size());
    info.wide_compression_field = candidate.wide_compression_field;
    return info;
  }
  for (std::size_t p = 0; p + 8 <= kFooterAreaLen; ++p) {
    if (load_le<std::uint32_t>(tail, p) != kMagic) continue;
    const auto version = load_le<std::uint32_t>(tail, p + 4);
    // Only the first magic found counts; a supported version here still ends in the general error.
    if (version < 5 || version > 12) return std::unexpected(fmt::format("Unsupported Pak file version {}", version));
    break;
  }
  return std::unexpected(std::string("Error reading Pak"));
}

}  // namespace patcher_chunker::file_types::unreal_pak
