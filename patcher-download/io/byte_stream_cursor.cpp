/*
 * Turns a body that arrives in chunks of any size into reads by line, by byte count or by shared
 * piece. The cursor's reads all go through fill, where waiting, counting, cancellation and stall
 * detection happen, and loop over it because one read may span several chunks. BodyReader checks a
 * read against the bytes left in its range before it touches the cursor, and turns stream errors
 * into download errors. A failed read does not put back the bytes it has already passed.
 */
#include "patcher-download/io/byte_stream_cursor.hpp"
#include "runtime/saturating.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace patcher_download {
namespace {
using runtime::IoError;
using runtime::IoErrorKind;
using runtime::log::field;

using runtime::saturating_add;
BodyStreamError eof(const char* text) { return BodyStreamError{IoError::custom(IoErrorKind::UnexpectedEof, text)}; }
}  // namespace

ByteStreamCursor::ByteStreamCursor(std::unique_ptr<BodySource> body,
                                   std::optional<std::chrono::nanoseconds> stall_timeout,
                                   std::shared_ptr<DownloadProgressReporter> reporter,
                                   std::optional<CursorDiagnostics> diagnostics, runtime::CancellationToken token)
    : body_(std::move(body)),
      last_progress_(std::chrono::steady_clock::now()),
      // A zero limit means no stall detection, not a stall at once.
      stall_timeout_(stall_timeout && stall_timeout->count() > 0 ? stall_timeout : std::nullopt),
      reporter_(std::move(reporter)),
      diagnostics_(std::move(diagnostics)),
      token_(std::move(token)) {}

// Needs stall_timeout_ to be set, which fill checks before the call. Without diagnostics the error
// has only a short text and nothing is logged; the kind is TimedOut either way.
BodyStreamError ByteStreamCursor::stalled(std::chrono::steady_clock::duration elapsed) const {
  const double timeout_secs = std::chrono::duration<double>(*stall_timeout_).count();
  const double elapsed_secs = std::chrono::duration<double>(elapsed).count();
  if (!diagnostics_) return BodyStreamError{IoError::custom(IoErrorKind::TimedOut, "download stalled")};
  const auto& d = *diagnostics_;
  const std::string range_header = d.range_header.value_or("none");
  runtime::log::warn("patcher_download::io::byte_stream_cursor", "HTTP body stream stalled",
                     {field("request_id", d.request_id), field("url", d.url), field("range_count", d.range_count),
                      field("range_header", range_header), field("status", d.status),
                      field("bytes_downloaded", bytes_downloaded_), field("body_chunks_received", body_chunks_received_),
                      field("stall_timeout_secs", timeout_secs), field("stall_elapsed_secs", elapsed_secs),
                      field("response_headers", d.response_headers)});
  return BodyStreamError{IoError::custom(
      IoErrorKind::TimedOut,
      fmt::format("download stalled (request_id={}, url={}, range_count={}, range_header={}, status={}, "
                  "bytes_downloaded={}, body_chunks_received={}, stall_timeout_secs={}, stall_elapsed_secs={}, "
                  "headers={})",
                  d.request_id, d.url, d.range_count, range_header, d.status, bytes_downloaded_,
                  body_chunks_received_, timeout_secs, elapsed_secs, d.response_headers))};
}

// Returns true only with at least one unread byte, and does not touch the source while the current
// chunk has some left. The other reads rely on this to make progress in each round.
ByteStreamCursor::Result ByteStreamCursor::fill() {
  if (available() > 0) return true;
  using namespace std::chrono;
  // Without a stall limit the source is still polled in slices, so that a
  // cancelled caller is noticed while the body is silent.
  const auto wait = stall_timeout_ ? std::min<nanoseconds>(*stall_timeout_, seconds(1)) : nanoseconds(seconds(1));
  // A limit below one millisecond would be cut to 0, and a wait of 0 gives the source no time to
  // receive anything.
  const auto wait_ms = std::max<milliseconds>(duration_cast<milliseconds>(wait), milliseconds(1));
  for (;;) {
    auto item = body_->next(wait_ms);
    switch (item.kind) {
      case BodyItem::Kind::Data:
        // An empty chunk is no progress: it neither resets the stall clock nor becomes current_,
        // which would break the promise of an unread byte.
        if (item.data->empty()) continue;
        last_progress_ = steady_clock::now();
        bytes_downloaded_ = saturating_add(bytes_downloaded_, item.data->size());
        body_chunks_received_ = saturating_add(body_chunks_received_, 1);
        if (reporter_) reporter_->add_downloaded_bytes(item.data->size());
        // Moved last, since the counters and the reporter above still read the size through
        // item.data.
        current_ = std::move(item.data);
        position_ = 0;
        return true;
      case BodyItem::Kind::End:
        return false;
      case BodyItem::Kind::Error:
        return std::unexpected(std::move(item.error));
      case BodyItem::Kind::Pending: {
        // Looked at only when the source has nothing to give, so data that is ready is still
        // delivered after a cancellation.
        if (token_.is_cancelled()) {
          BodyStreamError e{IoError::custom(IoErrorKind::Interrupted, "operation cancelled")};
          e.cancelled = true;
          return std::unexpected(std::move(e));
        }
        if (!stall_timeout_) continue;
        // Measured from the last chunk with data, not from this call. With a limit of 2.5 s the
        // source is polled for 1 s at a time, so the stall is reported after about 3 s.
        const auto elapsed = steady_clock::now() - last_progress_;
        if (elapsed > *stall_timeout_) return std::unexpected(stalled(elapsed));
        continue;
      }
    }
  }
}

// Joins the pieces of a line that is split over chunks. The end of the body gives false only
// before the first byte of a line; after that it is an error.
std::expected<bool, BodyStreamError> ByteStreamCursor::read_line(std::string& line, std::size_t limit) {
  line.clear();
  for (;;) {
    auto filled = fill();
    if (!filled) return std::unexpected(filled.error());
    if (!*filled) {
      if (line.empty()) return false;
      return std::unexpected(eof("unexpected EOF while reading line"));
    }
    const auto* begin = current_->data() + position_;
    const auto* end = current_->data() + current_->size();
    const auto* lf = std::find(begin, end, std::uint8_t{'\n'});
    const auto* stop = lf == end ? end : lf + 1;
    line.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(stop - begin));
    position_ += static_cast<std::size_t>(stop - begin);
    // The line feed counts: with a limit of 5, "abcd" and its line feed pass, one more letter
    // fails. The check follows the append, so the line can first grow past the limit by the rest
    // of one chunk.
    if (line.size() > limit)
      return std::unexpected(BodyStreamError{IoError::custom(IoErrorKind::InvalidData, "multipart line too large")});
    if (lf != end) return true;
  }
}

// Replaces the content of out. The full n is reserved up front, so it must be a size the caller
// can afford. After an error out holds the bytes read so far.
std::expected<void, BodyStreamError> ByteStreamCursor::read_exact(std::size_t n, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(n);
  while (out.size() < n) {
    auto filled = fill();
    if (!filled) return std::unexpected(filled.error());
    if (!*filled) return std::unexpected(eof("unexpected EOF while reading bytes"));
    const auto k = std::min(available(), n - out.size());
    out.insert(out.end(), current_->begin() + static_cast<std::ptrdiff_t>(position_),
               current_->begin() + static_cast<std::ptrdiff_t>(position_ + k));
    position_ += k;
  }
  return {};
}

std::expected<void, BodyStreamError> ByteStreamCursor::skip(std::uint64_t n) {
  while (n > 0) {
    auto filled = fill();
    if (!filled) return std::unexpected(filled.error());
    if (!*filled) return std::unexpected(eof("unexpected EOF while skipping bytes"));
    // The minimum is taken in 64 bits before the cast, so a large n is not cut where size_t is
    // narrower.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(available(), n));
    position_ += k;
    n -= k;
  }
  return {};
}

// Returns references into the chunks instead of a copy. With 10 bytes left in the chunk, a take of
// 16 gives a piece of 10 and then one of 6 from offset 0 of the next chunk. Each piece keeps its
// whole chunk in memory.
std::expected<SegmentBytes, BodyStreamError> ByteStreamCursor::take(std::size_t n) {
  SegmentBytes pieces;
  while (n > 0) {
    auto filled = fill();
    if (!filled) return std::unexpected(filled.error());
    if (!*filled) return std::unexpected(eof("unexpected EOF while reading bytes"));
    const auto k = std::min(available(), n);
    pieces.push_back(BytePiece{current_, position_, k});
    position_ += k;
    n -= k;
  }
  return pieces;
}

// Only checks; the callers subtract after the cursor has succeeded. With 100 bytes remaining, 100
// passes and 101 fails before a byte is read. Without a limit each length passes.
DownloadResult<> BodyReader::consume(std::uint64_t n) {
  if (remaining_) {
    if (n > *remaining_) return std::unexpected(DownloadError::SegmentOutOfBounds{"segment length exceeds remaining range"});
  }
  return {};
}

DownloadResult<> BodyReader::read_exact(std::size_t n, std::vector<std::uint8_t>& out) {
  if (auto ok = consume(n); !ok) return ok;
  if (auto r = cursor_.read_exact(n, out); !r) return std::unexpected(segment_read_error_from_io(r.error()));
  // Skipped when the read fails, although the cursor may have moved by then, so after an error
  // remaining_ no longer matches the position in the body.
  if (remaining_) *remaining_ -= n;
  return {};
}

DownloadResult<> BodyReader::skip(std::uint64_t n) {
  if (auto ok = consume(n); !ok) return ok;
  if (auto r = cursor_.skip(n); !r) return std::unexpected(segment_read_error_from_io(r.error()));
  if (remaining_) *remaining_ -= n;
  return {};
}

DownloadResult<SegmentBytes> BodyReader::take(std::size_t n) {
  if (auto ok = consume(n); !ok) return std::unexpected(ok.error());
  auto r = cursor_.take(n);
  if (!r) return std::unexpected(segment_read_error_from_io(r.error()));
  if (remaining_) *remaining_ -= n;
  return std::move(*r);
}

}  // namespace patcher_download
