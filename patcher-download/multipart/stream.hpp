#pragma once
// Reader of a multipart/byteranges body: boundary parameter, delimiter lines
// and part headers, with bounded line and header sizes so that a hostile
// server cannot make the reader buffer without limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "patcher-download/error/download_error.hpp"
#include "patcher-download/io/byte_stream_cursor.hpp"

namespace patcher_download::multipart {

inline constexpr std::size_t kMaxBoundaryBytes = 32768;

// The boundary of a multipart/byteranges content type.
DownloadResult<std::string> parse_boundary(std::string_view content_type);

// A part's Content-Range value: (first byte, last byte), or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value);

// Whether a content type names multipart/byteranges (first 20 bytes).
bool is_multipart_byteranges(std::string_view content_type);

class MultipartStream {
 public:
  MultipartStream(std::string boundary, std::uint64_t max_header_bytes, std::uint64_t max_line_bytes)
      : boundary_(std::move(boundary)), max_header_bytes_(max_header_bytes), max_line_bytes_(max_line_bytes) {
    line_.reserve(128);
  }

  // The next part's Content-Range, or none after the closing delimiter.
  DownloadResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> next_part(ByteStreamCursor& cursor);
  DownloadResult<> finish_part();

 private:
  enum class State { Start, Headers, Body, Finished };
  DownloadResult<> read_boundary(ByteStreamCursor& cursor);
  DownloadResult<std::pair<std::uint64_t, std::uint64_t>> read_headers(ByteStreamCursor& cursor);

  std::string boundary_;
  std::uint64_t max_header_bytes_;
  std::uint64_t max_line_bytes_;
  std::string line_;
  State state_ = State::Start;
};

}  // namespace patcher_download::multipart
