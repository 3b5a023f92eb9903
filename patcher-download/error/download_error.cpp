/*
 * Turns failures into text and sorts stream errors into DownloadError variants. The two text
 * methods visit the stored variant, one for display and one for a structured debug form, and both
 * follow a WithContext wrapper down to its source. The conversion functions form a chain: the
 * segment version handles cancellation and early end of data, then hands over to the stream
 * version, which in turn falls back to the plain I/O version.
 */
#include "patcher-download/error/download_error.hpp"

#include <fmt/format.h>
#include "runtime/overloaded.hpp"

namespace patcher_download {
namespace {
using runtime::Overloaded;

// Wraps the text in double quotes and puts a backslash before each quote or backslash, so a"b
// becomes "a\"b". Other characters, control characters included, pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

// There is no catch-all handler, so a new variant needs its own lambda here and in debug_string
// before the visit compiles. The first lambda names std::string as its return type because a bare
// literal would give a pointer, and std::visit needs one type from every handler.
std::string DownloadError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Cancelled&) -> std::string { return "operation cancelled"; },
          [](const InvalidRange& e) { return fmt::format("invalid range {}-{}", e.start, e.end); },
          [](const InvalidRequest& e) { return "invalid request: " + e.message; },
          [](const HttpRequest& e) { return "http request failed: " + e.message; },
          [](const HttpStatus& e) { return fmt::format("http status {} for {}", e.status, e.url); },
          [](const HttpBodyRead& e) { return "http body read failed: " + e.message; },
          [](const Multipart& e) { return "multipart parse error: " + e.message; },
          [](const ContentRangeMismatch& e) { return "content-range mismatch: " + e.message; },
          [](const SegmentOutOfBounds& e) { return "segment out of bounds: " + e.message; },
          [](const Verification& e) { return "segment verification failed: " + e.message; },
          [](const Decompression& e) { return "decompression error: " + e.message; },
          [](const Io& e) { return "io error: " + e.error.to_string(); },
          [](const WithContext& e) { return e.context + ": " + e.source->to_string(); },
      },
      value_);
}

std::string DownloadError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Cancelled&) -> std::string { return "Cancelled"; },
          [](const InvalidRange& e) { return fmt::format("InvalidRange {{ start: {}, end: {} }}", e.start, e.end); },
          [](const InvalidRequest& e) { return "InvalidRequest(" + quoted(e.message) + ")"; },
          [](const HttpRequest& e) { return "HttpRequest(" + quoted(e.message) + ")"; },
          [](const HttpStatus& e) { return fmt::format("HttpStatus {{ status: {}, url: {} }}", e.status, quoted(e.url)); },
          [](const HttpBodyRead& e) { return "HttpBodyRead(" + quoted(e.message) + ")"; },
          [](const Multipart& e) { return "Multipart(" + quoted(e.message) + ")"; },
          [](const ContentRangeMismatch& e) { return "ContentRangeMismatch(" + quoted(e.message) + ")"; },
          [](const SegmentOutOfBounds& e) { return "SegmentOutOfBounds(" + quoted(e.message) + ")"; },
          [](const Verification& e) { return "Verification(" + quoted(e.message) + ")"; },
          [](const Decompression& e) { return "Decompression(" + quoted(e.message) + ")"; },
          [](const Io& e) { return "Io(" + e.error.debug_string() + ")"; },
          [](const WithContext& e) {
            // Recursion nests each source inside its wrapper, so two layers of context print as
            // two nested WithContext blocks.
            return fmt::format("WithContext {{ context: {}, source: {} }}", quoted(e.context), e.source->debug_string());
          },
      },
      value_);
}

DownloadError download_error_from_io(const BodyStreamError& error) {
  // Cancellation is tested first, so it wins over whatever the io part holds.
  if (error.cancelled) return DownloadError::Cancelled{};
  // A report already carries its full text, so the raw message is used instead of to_string().
  if (error.is_body_read_report) return DownloadError::HttpBodyRead{error.io.message};
  return download_error_from_io(error.io);
}

DownloadError download_error_from_io(const runtime::IoError& error) {
  // A timeout counts as a failed body read rather than a local I/O error; the other kinds keep the
  // whole IoError inside Io.
  if (error.kind == runtime::IoErrorKind::TimedOut) return DownloadError::HttpBodyRead{error.to_string()};
  return DownloadError::Io{error};
}

DownloadError segment_read_error_from_io(const BodyStreamError& error) {
  if (error.cancelled) return DownloadError::Cancelled{};
  // Only an end of data that isn't a body read report means that the segment reaches past the
  // bytes received. A report keeps its own text and becomes HttpBodyRead below.
  if (!error.is_body_read_report && error.io.kind == runtime::IoErrorKind::UnexpectedEof)
    return DownloadError::SegmentOutOfBounds{"unexpected EOF while reading segment"};
  return download_error_from_io(error);
}

}  // namespace patcher_download
