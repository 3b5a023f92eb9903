/*
 * Plain value records with member defaults. ByteRange is shared with the HTTP client, which turns
 * a list of them into a Range header.
 */
#pragma once
// The engine's request records.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace patcher_download {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  // end - start + 1, saturating (a full 64-bit range has length 2^64 - 1).
  std::uint64_t length() const {
    // Both ends are inclusive, so 100-199 gives d = 99 and a length of 100. The caller must keep
    // end at or above start, because the unsigned subtraction wraps otherwise.
    const auto d = end - start;
    // Without this check the full range would wrap to a length of 0.
    return d == UINT64_MAX ? UINT64_MAX : d + 1;
  }
};

struct RangeSegment {
  std::uint64_t segment_id = 0;  // the chunk id's bit pattern
  std::uint64_t range_index = 0;
  std::uint64_t range_offset = 0;
  std::uint64_t compressed_len = 0;
  std::uint64_t expected_uncompressed_len = 0;
  bool zstd = false;
};

struct RangeRequest {
  std::optional<std::uint64_t> request_id;
  std::string url;
  std::vector<ByteRange> ranges;
  std::vector<RangeSegment> segments;
  std::string label = "default";
  std::uint8_t priority = 0;
  bool is_stage2 = false;
  std::optional<std::chrono::nanoseconds> response_header_timeout;
};

struct DownloadEngineSettings {
  std::uint64_t max_in_flight = 24;
  std::uint64_t max_multipart_header_bytes = 65536;
  std::uint64_t max_multipart_line_bytes = 65536;
  std::optional<std::chrono::nanoseconds> stall_timeout = std::chrono::seconds(12);
};

}  // namespace patcher_download
