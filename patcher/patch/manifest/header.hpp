#pragma once
// The 28-byte header of a release manifest file (little-endian):
//   0 "OMAN" | 4 major 3 | 5 minor 0 | 6 reserved | 7 signed flag
//   8 body offset u32 (>= 28) | 12 body length u32 | 16 manifest id u64
//   (XXH64 of the decompressed body) | 24 uncompressed size u32
// then a gap up to the body offset, the zstd body, and, when signed, the
// RSA signature over everything before it.

#include <cstddef>
#include <cstdint>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch {

struct ManifestHeader {
  std::uint64_t manifest_id = 0;
  std::uint32_t body_offset = 0;
  std::uint32_t body_length = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint8_t major_version = 3;
  std::uint8_t minor_version = 0;
  std::uint8_t signed_flag = 0;  // as stored; only tested for zero

  bool is_signed() const { return signed_flag != 0; }
  std::uint64_t body_end() const { return std::uint64_t{body_offset} + body_length; }
  bool operator==(const ManifestHeader&) const = default;
};

namespace manifest_reader::header {

inline constexpr std::size_t kHeaderSize = 28;

// `available` bytes of the file are at `bytes`; `file_length` is the length
// of the whole file (callers that read only the first 28 bytes pass more).
// `size_limit` 0 accepts any announced uncompressed size.
PatcherResult<ManifestHeader> parse(const std::uint8_t* bytes, std::size_t available, std::uint64_t file_length,
                                    std::uint64_t size_limit);

}  // namespace manifest_reader::header
}  // namespace patcher::patch
