/*
 * Reads the index's length-prefixed strings and returns them as UTF-8. The sign of the length
 * picks the path: positive lengths go through the lossy UTF-8 decoder, negative ones through a
 * UTF-16 decoder that fails on the first bad unit.
 */
#include "patcher-chunker/file_types/unreal_pak/pak_strings.hpp"

#include <algorithm>

namespace patcher_chunker::file_types::unreal_pak {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::optional<std::string> utf16_strict(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t unit = load_le<std::uint16_t>(bytes, i);
    // Units behind the terminator are not checked, so malformed data there does no harm.
    if (unit == 0) break;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = load_le<std::uint16_t>(bytes, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
      // skips the low half, which would otherwise be rejected as a lone surrogate.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    append_utf8(out, unit);
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out += char(lead);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only. The narrowed cases rule out overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4).
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t j = i + 1;
    if (len != 0) {
      for (; j < i + len && j < bytes.size(); ++j) {
        const std::uint8_t b = bytes[j];
        const bool ok = j == i + 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
      }
    }
    if (len != 0 && j == i + len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out += kReplacement;
    }
    // A byte that broke the sequence is not consumed but becomes the next lead: E2 82 41 gives one
    // U+FFFD, then "A". A bad lead leaves j at i + 1, so the loop always advances.
    i = j;
  }
  return out;
}

std::optional<std::string> read_pak_string(Cursor& cursor) {
  auto length = cursor.u32();
  if (!length) return std::nullopt;
  const auto signed_length = std::int32_t(*length);
  if (signed_length == 0) return std::string();
  if (signed_length == INT32_MIN) return std::nullopt;
  if (signed_length > 0) {
    auto bytes = cursor.take(std::uint64_t(signed_length));
    if (!bytes) return std::nullopt;
    return utf8_lossy(bytes->first(std::size_t(std::find(bytes->begin(), bytes->end(), 0) - bytes->begin())));
  }
  // Widened before negating and doubling, so neither can overflow: a length of -5 takes 10 bytes.
  auto units = cursor.take(2 * std::uint64_t(-std::int64_t(signed_length)));
  if (!units) return std::nullopt;
  return utf16_strict(*units);
}

}  // namespace patcher_chunker::file_types::unreal_pak
