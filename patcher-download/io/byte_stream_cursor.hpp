/*
 * The cursor owns the body and holds one chunk at a time, with position_ marking how far it has
 * been read. A BodyReader only borrows a cursor, so one cursor can serve several ranges in turn,
 * with set_remaining called at the start of each. Both move forward only.
 */
#pragma once
// ByteStreamCursor: forward reader over a BodySource with stall detection.
// BodyReader adds an optional limit of bytes still allowed (one range).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patcher-download/error/download_error.hpp"
#include "patcher-download/io/body_source.hpp"
#include "patcher-download/engine/progress_reporter.hpp"
#include "runtime/cancellation.hpp"

namespace patcher_download {

// Describes the request for the stall report and has no effect on reading. The byte and chunk
// counts in that report come from the cursor.
struct CursorDiagnostics {
  std::uint64_t request_id = 0;
  std::string url;  // already in log form
  std::uint64_t range_count = 0;
  std::optional<std::string> range_header;
  std::uint16_t status = 0;
  std::string response_headers = "none";
};

class ByteStreamCursor {
 public:
  using Result = std::expected<bool, BodyStreamError>;  // true: data available, false: end of body

  // body must not be null. A missing or non-positive stall_timeout turns stall detection off, and
  // reporter may be null.
  ByteStreamCursor(std::unique_ptr<BodySource> body, std::optional<std::chrono::nanoseconds> stall_timeout,
                   std::shared_ptr<DownloadProgressReporter> reporter,
                   std::optional<CursorDiagnostics> diagnostics, runtime::CancellationToken token = {});

  Result fill();
  // Reads one line (with its line feed) into `line`; false at a clean end.
  std::expected<bool, BodyStreamError> read_line(std::string& line, std::size_t limit);
  std::expected<void, BodyStreamError> read_exact(std::size_t n, std::vector<std::uint8_t>& out);
  std::expected<void, BodyStreamError> skip(std::uint64_t n);
  std::expected<SegmentBytes, BodyStreamError> take(std::size_t n);

  // Counts what the source has delivered, including bytes of the current chunk not yet read and
  // bytes skipped.
  std::uint64_t bytes_downloaded() const { return bytes_downloaded_; }

 private:
  // Relies on position_ never passing the chunk's size; the reads advance it by at most this
  // value.
  std::size_t available() const { return current_ ? current_->size() - position_ : 0; }
  BodyStreamError stalled(std::chrono::steady_clock::duration elapsed) const;

  std::unique_ptr<BodySource> body_;
  Buffer current_;
  std::size_t position_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
  std::optional<std::chrono::nanoseconds> stall_timeout_;
  std::uint64_t bytes_downloaded_ = 0;
  std::uint64_t body_chunks_received_ = 0;
  std::shared_ptr<DownloadProgressReporter> reporter_;
  std::optional<CursorDiagnostics> diagnostics_;
  runtime::CancellationToken token_;
};

class BodyReader {
 public:
  // Keeps a reference, so the cursor must outlive the reader. No limit applies until set_remaining
  // is called.
  explicit BodyReader(ByteStreamCursor& cursor) : cursor_(cursor) {}
  void set_remaining(std::optional<std::uint64_t> remaining) { remaining_ = remaining; }
  std::optional<std::uint64_t> remaining() const { return remaining_; }

  DownloadResult<> read_exact(std::size_t n, std::vector<std::uint8_t>& out);
  DownloadResult<> skip(std::uint64_t n);
  DownloadResult<SegmentBytes> take(std::size_t n);
  // Reads made directly on the cursor do not lower remaining_.
  ByteStreamCursor& cursor() { return cursor_; }

 private:
  DownloadResult<> consume(std::uint64_t n);
  ByteStreamCursor& cursor_;
  std::optional<std::uint64_t> remaining_;
};

}  // namespace patcher_download
