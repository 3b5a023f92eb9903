/*
 * Pins down texts and conversions that callers and logs rely on: the two renderings of a download
 * error, the error each kind of body read failure turns into, and how the decompression
 * concurrency setting is parsed.
 */
#include <gtest/gtest.h>

#include "patcher-download/engine/download_engine.hpp"

namespace patcher_download {
namespace {
using runtime::IoError;
using runtime::IoErrorKind;

TEST(DownloadError, DisplayAndDebugTexts) {
  // Each error is rendered twice: display is the message, with contexts joined outermost first,
  // and debug shows the nested structure with quoted strings.
  struct Case { DownloadError error; const char* display; const char* debug; };
  const std::vector<Case> cases = {
      {DownloadError::Cancelled{}, "operation cancelled", "Cancelled"},
      {DownloadError::InvalidRange{5, 2}, "invalid range 5-2", "InvalidRange { start: 5, end: 2 }"},
      {DownloadError::InvalidRequest{""}, "invalid request: ", "InvalidRequest(\"\")"},
      {DownloadError::HttpStatus{404, "http://h/b"}, "http status 404 for http://h/b", "HttpStatus { status: 404, url: \"http://h/b\" }"},
      {DownloadError::Multipart{"x"}, "multipart parse error: x", "Multipart(\"x\")"},
      {DownloadError::with_context("outer", DownloadError::with_context("inner", DownloadError::Cancelled{})),
       "outer: inner: operation cancelled",
       "WithContext { context: \"outer\", source: WithContext { context: \"inner\", source: Cancelled } }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(DownloadError, IoConversions) {
  // The timeout and the Other error become body read failures that keep their own text, while
  // PermissionDenied stays an Io error. The end-of-file error depends on the conversion used: the
  // segment one replaces its text.
  const BodyStreamError stall{IoError::custom(IoErrorKind::TimedOut, "download stalled")};
  const BodyStreamError report{IoError::custom(IoErrorKind::Other, "reset (request_id=1)"), true};
  const BodyStreamError denied{IoError::custom(IoErrorKind::PermissionDenied, "denied")};
  const BodyStreamError eof{IoError::custom(IoErrorKind::UnexpectedEof, "unexpected EOF while reading line")};
  EXPECT_EQ(download_error_from_io(stall).to_string(), "http body read failed: download stalled");
  EXPECT_EQ(download_error_from_io(report).to_string(), "http body read failed: reset (request_id=1)");
  EXPECT_TRUE(download_error_from_io(denied).is<DownloadError::Io>());
  EXPECT_EQ(segment_read_error_from_io(eof).to_string(), "segment out of bounds: unexpected EOF while reading segment");
  EXPECT_TRUE(download_error_from_io(eof).is<DownloadError::Io>());  // a truncated line is not a segment error
}

TEST(DecompressConcurrencySetting, ParsesLikeTheOtherMillisecondSettings) {
  struct Case { const char* value; std::uint64_t expected; };
  // Unset, empty, zero and non-numeric values all give 1. The 20-digit 99999999999999999999 does
  // not fit in 64 bits and also gives 1, whereas 18446744073709551615 just fits and is cut down to
  // kMaxPermits.
  for (const auto& c : {Case{nullptr, 1}, Case{"", 1}, Case{" +4 ", 4}, Case{"0", 1}, Case{"x", 1},
                        Case{"99999999999999999999", 1}, Case{"18446744073709551615", Limiter::kMaxPermits}}) {
    EXPECT_EQ(parse_decompress_concurrency(c.value), c.expected) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace patcher_download
