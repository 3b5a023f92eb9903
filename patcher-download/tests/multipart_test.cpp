/*
 * Pins down the multipart/byteranges reader: the boundary parameter, the Content-Range value and
 * the stream of parts. A MultipartStream expects a fixed cycle on one cursor, namely next_part(),
 * then reading the whole part body, then finish_part(), until next_part() yields an empty
 * optional. Results and errors are both folded into text so that one table can hold either.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "patcher-download/multipart/stream.hpp"
#include "patcher-download/tests/support/fake_body.hpp"

namespace patcher_download::multipart {
namespace {

// The media type and the parameter name match in any case, while the boundary keeps its own case
// and ends at a semicolon. Inside quotes a backslash escapes the next character. An empty plain
// value counts as a missing parameter, an empty quoted one has its own error. A length of 32768 is
// still accepted, 32769 is not.
TEST(MultipartBoundary, ParameterForms) {
  struct Case { std::string content_type; std::string expected; };  // expected: boundary or error text
  const std::vector<Case> cases = {
      {"multipart/byteranges; boundary=abc", "abc"},
      {"  MULTIPART/ByteRanges; BOUNDARY=AbC;x=1", "AbC"},
      {"multipart/byteranges; boundary=\"a\\\"b\"", "a\"b"},
      {"multipart/byteranges; boundary=", "multipart parse error: missing boundary parameter"},
      {"multipart/byteranges; boundary=;", "multipart parse error: missing boundary parameter"},
      {"multipart/byteranges; boundary=\"\"", "multipart parse error: missing multipart boundary"},
      {"multipart/byteranges; boundary=\"abc", "multipart parse error: truncated quoted boundary"},
      {"multipart/byteranges", "multipart parse error: missing boundary parameter"},
      {"text/plain; boundary=a", "multipart parse error: invalid Content-Type text/plain; boundary=a"},
      {"multipart/byteranges; boundary=" + std::string(32768, 'b'), std::string(32768, 'b')},
      {"multipart/byteranges; boundary=" + std::string(32769, 'b'), "multipart parse error: multipart boundary too large"},
  };
  for (const auto& c : cases) {
    auto r = parse_boundary(c.content_type);
    // The shown text is cut to 60 characters because two of the inputs are over 32 KiB long.
    EXPECT_EQ(r ? *r : r.error().to_string(), c.expected) << c.content_type.substr(0, 60);
  }
}

TEST(MultipartContentRange, ValueForms) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case { const char* value; R expected; };
  // The unit, the total and spaces around the dash are optional, and "=" may follow the unit. "1x"
  // is refused as a number. A value beyond 64 bits is clamped to UINT64_MAX rather than refused,
  // and the pair is returned without comparing its two ends.
  for (const auto& c : {Case{" bytes 0-99/1000", R{{0, 99}}}, Case{"0-99", R{{0, 99}}}, Case{"bytes=5 - 6/*", R{{5, 6}}},
                        Case{"bytes 1x-2/3", std::nullopt}, Case{"bytes 7/8", std::nullopt},
                        Case{"99999999999999999999-1", R{{UINT64_MAX, 1}}}}) {
    EXPECT_EQ(parse_content_range(c.value), c.expected) << c.value;
  }
}

struct StreamCase {
  const char* name;
  std::string body;
  std::uint64_t max_header = 65536;
  std::uint64_t max_line = 65536;
  std::string expected;  // the parts' ranges as "a-b;" then "end", or the error text
};

std::string run(const StreamCase& c) {
  ByteStreamCursor cursor(download_test::FakeBody::of(c.body), std::nullopt, nullptr, std::nullopt);
  MultipartStream stream("XYZ", c.max_header, c.max_line);
  BodyReader reader(cursor);
  std::string out;
  for (;;) {
    auto part = stream.next_part(cursor);
    if (!part) return out + part.error().to_string();
    if (!*part) return out + "end";
    // The range is noted before its body is skipped, so an error in the body or after it stands
    // behind the range it belongs to.
    out += fmt::format("{}-{};", (*part)->first, (*part)->second);
    if (auto ok = reader.skip((*part)->second - (*part)->first + 1); !ok) return out + ok.error().to_string();
    if (auto ok = stream.finish_part(); !ok) return out + ok.error().to_string();
  }
}

TEST(MultipartStream, PartsDelimitersAndBounds) {
  const std::string part = "--XYZ\r\nContent-Type: x\r\ncontent-RANGE: bytes 0-3/10\r\n\r\nabcd\r\n";
  // The header limit covers a part's headers together: two lines of about 40000 bytes each pass
  // the line limit of 65536 but exceed it in sum. One line of over 65536 bytes fails earlier, as
  // an io error. Input ending after a complete header line is a parse error, input ending inside a
  // line is an io error.
  const std::vector<StreamCase> cases = {
      {"two parts with blank lines", "\r\n\r\n" + part + "\r\n--XYZ\r\nContent-Range: 6-7\r\n\r\nxy\r\n--XYZ--\r\n", 65536, 65536,
       "0-3;6-7;end"},
      {"not a delimiter", "hello\r\n" + part, 65536, 65536, "multipart parse error: invalid multipart boundary"},
      {"no delimiter at all", "\r\n", 65536, 65536, "multipart parse error: unexpected EOF while reading boundary"},
      {"space before the colon", "--XYZ\r\nContent-Range : bytes 0-3/10\r\n\r\nabcd", 65536, 65536,
       "multipart parse error: missing Content-Range header"},
      {"headers cut", "--XYZ\r\nContent-Range: 0-3\r\n", 65536, 65536,
       "multipart parse error: unexpected EOF while reading headers"},
      {"headers too large", "--XYZ\r\nX: " + std::string(40000, 'a') + "\r\nY: " + std::string(40000, 'a') + "\r\n\r\n",
       65536, 65536, "multipart parse error: multipart header too large"},
      {"line too large first", "--XYZ\r\nX: " + std::string(65537, 'a') + "\r\n\r\n", 65536, 65536,
       "io error: multipart line too large"},
      {"line cut at the end", "--XYZ\r\nContent-Range: 0-3", 65536, 65536, "io error: unexpected EOF while reading line"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.name;
}

TEST(MultipartStream, OutOfOrderCallsAreRefused) {
  ByteStreamCursor cursor(download_test::FakeBody::of("--XYZ\r\nContent-Range: 0-0\r\n\r\na\r\n--XYZ--\r\n"), std::nullopt,
                          nullptr, std::nullopt);
  MultipartStream stream("XYZ", 100, 100);
  // A refused call leaves the stream usable: next_part() still succeeds afterwards. Calling it a
  // second time is refused because the one-byte body is unread.
  EXPECT_EQ(stream.finish_part().error().to_string(), "multipart parse error: multipart finish called out of order");
  ASSERT_TRUE(stream.next_part(cursor));
  EXPECT_EQ(stream.next_part(cursor).error().to_string(), "multipart parse error: multipart body not consumed");
}

}  // namespace
}  // namespace patcher_download::multipart
