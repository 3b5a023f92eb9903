// Index parsing. Every count and length comes from the file: reads are
// bounded by the bytes left in the index, record ends are computed with
// overflow checks, and no count reserves more than the index could hold.

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "patcher-chunker/file_types/piece_stream.hpp"
#include "patcher-chunker/file_types/unreal_pak/pak_index.hpp"
#include "patcher-chunker/file_types/unreal_pak/pak_strings.hpp"

namespace patcher_chunker::file_types::unreal_pak {

namespace {

// The smallest thing an entry can take in an index: an encoded entry's bit
// field with 32-bit offset and size.
constexpr std::uint64_t kSmallestEntryLen = 12;

struct RawEntry {
  std::uint64_t offset = 0;
  std::uint64_t record_len = 0;
  std::optional<std::uint64_t> data_size;  // nothing: does not fit 64 bits
};

std::uint64_t record_len(bool compressed, std::uint64_t blocks, bool wide) {
  const std::uint64_t c = wide ? 1 : 0;
  return compressed ? 54 + 3 * c + 16 * blocks : 50 + 3 * c;
}

// The entry's data lies inside the pak, computed without wrapping.
std::optional<EntryPosition> position_of(const RawEntry& raw, std::uint64_t pak_length) {
  if (!raw.data_size || raw.offset > UINT64_MAX - raw.record_len) return std::nullopt;
  const std::uint64_t data_start = raw.offset + raw.record_len;
  if (*raw.data_size > UINT64_MAX - data_start || data_start + *raw.data_size > pak_length) return std::nullopt;
  return EntryPosition{raw.offset, data_start, *raw.data_size};
}

// An entry record as stored in the index; nothing when too few bytes are left.
std::optional<RawEntry> read_record(Cursor& cursor, bool wide) {
  RawEntry raw;
  auto offset = cursor.u64();
  auto size = cursor.u64();
  auto uncompressed = cursor.u64();
  std::optional<std::uint32_t> method = wide ? cursor.u32() : std::optional<std::uint32_t>(cursor.u8());
  if (!offset || !size || !uncompressed || !method || !cursor.skip(20)) return std::nullopt;
  raw.offset = *offset;
  std::uint64_t blocks = 0;
  std::uint64_t largest_end = 0;
  if (*method != 0) {
    auto count = cursor.u32();
    if (!count) return std::nullopt;
    blocks = *count;
    if (cursor.left() / 16 < blocks) return std::nullopt;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      (void)cursor.skip(8);  // block start
      largest_end = std::max(largest_end, *cursor.u64());
    }
  }
  auto flags = cursor.u8();
  if (!flags || !cursor.skip(4)) return std::nullopt;
  raw.record_len = record_len(*method != 0, blocks, wide);
  if (*method != 0) {
    raw.data_size = largest_end;
  } else {
    raw.data_size = *flags != 0 ? round_up_16(*uncompressed) : std::optional<std::uint64_t>(*uncompressed);
  }
  return raw;
}

// One encoded entry of the S-byte area; nothing when a value reaches past it.
std::optional<RawEntry> read_encoded(Cursor& cursor, bool wide) {
  auto bits = cursor.u32();
  if (!bits) return std::nullopt;
  const std::uint32_t w = *bits;
  if ((w & 0x3F) == 0x3F && !cursor.skip(4)) return std::nullopt;
  const std::uint64_t blocks = (w >> 6) & 0xFFFF;
  const bool encrypted = (w >> 22) & 1;
  const bool compressed = ((w >> 23) & 0x3F) != 0;
  auto narrow_or_wide = [&](unsigned bit) { return (w >> bit) & 1 ? cursor.u32_as_u64() : cursor.u64(); };
  auto offset = narrow_or_wide(31);
  if (!offset) return std::nullopt;
  auto uncompressed = narrow_or_wide(30);
  if (!uncompressed) return std::nullopt;
  auto stored = compressed ? narrow_or_wide(29) : uncompressed;
  if (!stored) return std::nullopt;

  RawEntry raw;
  raw.offset = *offset;
  raw.record_len = record_len(compressed, blocks, wide);
  if (blocks >= 2 || (blocks == 1 && encrypted)) {
    std::uint64_t sum = 0;  // at most 65535 blocks of at most 2^32 bytes each: no overflow
    for (std::uint64_t b = 0; b < blocks; ++b) {
      auto block = cursor.u32();
      if (!block) return std::nullopt;
      sum += encrypted ? *round_up_16(*block) : *block;
    }
    raw.data_size = sum;
  } else {
    raw.data_size = blocks == 0 && encrypted ? round_up_16(*stored) : stored;
  }
  return raw;
}

bool has_dot_part(std::string_view name) {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t stop = name.find_first_of("/\\", begin);
    const auto part = name.substr(begin, stop == std::string_view::npos ? std::string_view::npos : stop - begin);
    if (part == "." || part == "..") return true;
    if (stop == std::string_view::npos) return false;
    begin = stop + 1;
  }
}

std::expected<void, std::string> parse_flat(Cursor& cursor, std::uint32_t count, const PakInfo& info,
                                            std::uint64_t pak_length, std::vector<EntryPosition>& out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    auto name = read_pak_string(cursor);
    if (!name) return std::unexpected(fmt::format("Truncated Pak file index entry {}", i));
    if (has_dot_part(*name)) return std::unexpected(fmt::format("Invalid Pak file index entry {} filename: {}", i, *name));
    auto raw = read_record(cursor, info.wide_compression_field);
    if (!raw) return std::unexpected(fmt::format("Truncated Pak file index entry {}", i));
    auto position = position_of(*raw, pak_length);
    if (!position) return std::unexpected(fmt::format("Invalid offset in Pak file index entry {}", i));
    out.push_back(*position);
  }
  return {};
}

std::expected<void, std::string> parse_encoded(Cursor& cursor, const PakInfo& info, std::uint64_t pak_length,
                                               std::vector<EntryPosition>& out) {
  const std::string kInvalid = "Invalid Pak file index";
  auto skip_optional_index = [&] {
    auto present = cursor.u32();
    return present && (*present == 0 || cursor.skip(8 + 8 + 20));
  };
  if (!cursor.skip(8) || !skip_optional_index() || !skip_optional_index()) return std::unexpected(kInvalid);
  auto encoded_len = cursor.u32();
  if (!encoded_len || cursor.left() < std::uint64_t(*encoded_len) + 4) return std::unexpected(kInvalid);
  Cursor encoded = cursor.split(*encoded_len);
  const std::uint32_t full_count = *cursor.u32();

  for (std::uint32_t k = 0; encoded.left() > 0; k = k == UINT32_MAX ? k : k + 1) {
    auto raw = read_encoded(encoded, info.wide_compression_field);
    auto position = raw ? position_of(*raw, pak_length) : std::nullopt;
    if (!position) return std::unexpected(fmt::format("Invalid Pak file encoded entry {}", k));
    out.push_back(*position);
  }
  for (std::uint32_t i = 0; i < full_count; ++i) {
    auto raw = read_record(cursor, info.wide_compression_field);
    auto position = raw ? position_of(*raw, pak_length) : std::nullopt;
    if (!position) return std::unexpected(fmt::format("Invalid Pak file encoded entry {}", i));
    out.push_back(*position);
  }
  return {};
}

}  // namespace

std::expected<std::vector<EntryPosition>, std::string> parse_index(std::span<const std::uint8_t> index,
                                                                   const PakInfo& info, std::uint64_t pak_length) {
  const std::string kInvalid = "Invalid Pak file index";
  Cursor cursor(index);
  if (!read_pak_string(cursor)) return std::unexpected(kInvalid);  // the mount point plays no part
  auto count = cursor.u32();
  if (!count) return std::unexpected(kInvalid);

  std::vector<EntryPosition> out;
  // The count is only a hint: never reserve more entries than the index can hold.
  out.reserve(std::size_t(std::min<std::uint64_t>(*count, cursor.left() / kSmallestEntryLen)));
  auto parsed = info.version >= 10 ? parse_encoded(cursor, info, pak_length, out)
                                   : parse_flat(cursor, *count, info, pak_length, out);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return out;
}

}  // namespace patcher_chunker::file_types::unreal_pak
