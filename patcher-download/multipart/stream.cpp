/*
 * Walks a multipart/byteranges body as a small state machine. next_part reads a delimiter line and
 * the part's headers and gives the byte range; the caller then reads that part's body from the
 * same cursor itself and calls finish_part before asking for the next part. Once the closing
 * delimiter is read, next_part keeps giving none. The free functions take the boundary and the
 * byte range out of their header values.
 */
#include "patcher-download/multipart/stream.hpp"
#include "runtime/ascii.hpp"

#include <algorithm>
#include <cctype>

namespace patcher_download::multipart {
namespace {
DownloadError multipart_error(std::string text) { return DownloadError::Multipart{std::move(text)}; }

using runtime::ascii::is_space;
using runtime::ascii::starts_with_ci;
using runtime::ascii::trim;

// Accepts decimal digits with blanks around them; a sign, another character or an empty text gives
// none.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Saturates instead of wrapping: when v * 10 + d would pass UINT64_MAX, v becomes UINT64_MAX,
    // and further digits keep it there.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

DownloadError line_error(const BodyStreamError& e) { return download_error_from_io(e); }
}  // namespace

bool is_multipart_byteranges(std::string_view content_type) {
  return starts_with_ci(content_type, "multipart/byteranges");
}

DownloadResult<std::string> parse_boundary(std::string_view content_type) {
  const auto trimmed = trim(content_type);
  if (!starts_with_ci(trimmed, "multipart/byteranges"))
    return std::unexpected(multipart_error("invalid Content-Type " + std::string(trimmed)));
  // The lowered copy serves only to find the parameter name in any case. The value is cut from the
  // original text at the same position, because delimiter lines are compared with the boundary
  // case by case.
  const std::string lower = runtime::ascii::lower(trimmed);
  const auto at = lower.find("boundary=");
  if (at == std::string::npos) return std::unexpected(multipart_error("missing boundary parameter"));
  auto value = trimmed.substr(at + 9);
  if (value.empty()) return std::unexpected(multipart_error("missing boundary parameter"));
  std::string boundary;
  if (value.front() == '"') {
    bool closed = false;
    for (std::size_t i = 1; i < value.size(); ++i) {
      // A backslash makes the next character literal, so a quoted a\"b gives a"b and the inner
      // quote does not end the value.
      if (value[i] == '\\' && i + 1 < value.size()) {
        boundary += value[++i];
      } else if (value[i] == '"') {
        closed = true;
        break;
      } else {
        boundary += value[i];
      }
    }
    if (!closed) return std::unexpected(multipart_error("truncated quoted boundary"));
    if (boundary.empty()) return std::unexpected(multipart_error("missing multipart boundary"));
  } else {
    const auto end = std::find_if(value.begin(), value.end(), [](char c) { return is_space(c) || c == ';' || c == ','; });
    boundary.assign(value.begin(), end);
    if (boundary.empty()) return std::unexpected(multipart_error("missing boundary parameter"));
  }
  if (boundary.size() > kMaxBoundaryBytes) return std::unexpected(multipart_error("multipart boundary too large"));
  return boundary;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  if (value.starts_with("bytes")) {
    value.remove_prefix(5);
    if (!value.empty() && (value.front() == '=' || value.front() == ' ')) value.remove_prefix(1);
  }
  const auto slash = value.find('/');
  const auto spec = value.substr(0, slash);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_number(spec.substr(0, dash));
  auto last = parse_number(spec.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  return std::pair{*first, *last};
}

DownloadResult<> MultipartStream::read_boundary(ByteStreamCursor& cursor) {
  for (;;) {
    auto got = cursor.read_line(line_, max_line_bytes_);
    if (!got) return std::unexpected(line_error(got.error()));
    if (!*got) return std::unexpected(multipart_error("unexpected EOF while reading boundary"));
    const auto text = trim(line_);
    // The line break between a part's body and the next delimiter arrives here as a blank line, so
    // blank lines cannot be an error.
    if (text.empty()) continue;
    const std::string delimiter = "--" + boundary_;
    if (text == delimiter) {
      state_ = State::Headers;
    } else if (text == delimiter + "--") {
      state_ = State::Finished;
    } else {
      return std::unexpected(multipart_error("invalid multipart boundary"));
    }
    return {};
  }
}

DownloadResult<std::pair<std::uint64_t, std::uint64_t>> MultipartStream::read_headers(ByteStreamCursor& cursor) {
  std::uint64_t header_bytes = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range;
  for (;;) {
    auto got = cursor.read_line(line_, max_line_bytes_);
    if (!got) return std::unexpected(line_error(got.error()));
    if (!*got) return std::unexpected(multipart_error("unexpected EOF while reading headers"));
    // The limit is on the sum of the part's header lines, each counted before its line end is
    // stripped.
    header_bytes += line_.size();
    if (header_bytes > max_header_bytes_) return std::unexpected(multipart_error("multipart header too large"));
    std::string_view text = line_;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) break;
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    if (starts_with_ci(text, "content-range:")) {
      // The value starts after the 14 characters of the name and its colon. One that does not
      // parse is passed over, and of several good ones the last counts.
      if (auto parsed = parse_content_range(text.substr(14))) content_range = parsed;
    }
  }
  if (!content_range) return std::unexpected(multipart_error("missing Content-Range header"));
  state_ = State::Body;
  return *content_range;
}

DownloadResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> MultipartStream::next_part(
    ByteStreamCursor& cursor) {
  if (state_ == State::Body) return std::unexpected(multipart_error("multipart body not consumed"));
  if (state_ == State::Start) {
    if (auto ok = read_boundary(cursor); !ok) return std::unexpected(ok.error());
  }
  if (state_ == State::Finished) return std::nullopt;
  auto range = read_headers(cursor);
  if (!range) return std::unexpected(range.error());
  return std::optional{*range};
}

// The body passes this class by: the caller must have read exactly the part's range, or
// read_boundary meets leftover bytes where it looks for the delimiter.
DownloadResult<> MultipartStream::finish_part() {
  if (state_ != State::Body) return std::unexpected(multipart_error("multipart finish called out of order"));
  state_ = State::Start;  // the delimiter after the part comes next
  return {};
}

}  // namespace patcher_download::multipart
