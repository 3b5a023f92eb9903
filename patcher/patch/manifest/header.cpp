/*
 * Decodes the header's fixed fields from raw bytes, then checks them in order and returns the
 * first failure as an invalid-data error. Only the header's own bytes are read; the body and the
 * signature are judged by offsets and lengths alone.
 */
#include "patcher/patch/manifest/header.hpp"

#include <fmt/format.h>

#include <cstring>

namespace patcher::patch::manifest_reader::header {

namespace {

template <class T>
T read_le(const std::uint8_t* p) {
  T v = 0;
  // Byte i lands at bit 8 * i whatever the host's byte order: 1C 00 00 00 gives 28.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

PatcherResult<ManifestHeader> invalid(std::string text) {
  return std::unexpected(PatcherError::invalid_data(std::move(text)));
}

}  // namespace

PatcherResult<ManifestHeader> parse(const std::uint8_t* bytes, std::size_t available, std::uint64_t file_length,
                                    std::uint64_t size_limit) {
  if (available < kHeaderSize) return invalid("Truncated manifest header");
  if (std::memcmp(bytes, "OMAN", 4) != 0) return invalid("Invalid manifest header signature");
  ManifestHeader h;
  h.major_version = bytes[4];
  h.minor_version = bytes[5];
  h.signed_flag = bytes[7];
  h.body_offset = read_le<std::uint32_t>(bytes + 8);
  h.body_length = read_le<std::uint32_t>(bytes + 12);
  h.manifest_id = read_le<std::uint64_t>(bytes + 16);
  h.uncompressed_size = read_le<std::uint32_t>(bytes + 24);
  if (h.major_version != 3 || h.minor_version != 0) {
    return invalid(fmt::format("Unsupported manifest version {}.{}", h.major_version, h.minor_version));
  }
  if (h.body_offset < kHeaderSize) return invalid("Invalid manifest body offset");
  // body_end() adds in 64 bits, so a large offset plus a large length cannot wrap round and pass.
  if (h.body_end() > file_length) return invalid("Truncated manifest body");
  if (size_limit != 0 && size_limit < h.uncompressed_size) {
    return invalid(fmt::format("Manifest too large at {} bytes", h.uncompressed_size));
  }
  // With offset 28 and length 100 the body ends at 128: an unsigned file must be exactly 128 bytes
  // long, a signed one at least 129.
  if (h.is_signed() && h.body_end() == file_length) return invalid("No signature data after manifest body");
  if (!h.is_signed() && h.body_end() != file_length) return invalid("Trailing data after manifest body");
  return h;
}

}  // namespace patcher::patch::manifest_reader::header
