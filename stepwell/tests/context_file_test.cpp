// The installer context file: exact bytes, round trip and the strict reader.
#include "stepwell/engine/context_file.hpp"
#include "stepwell/windows/text.hpp"

#include <gtest/gtest.h>

namespace {

using stepwell::InstallerContext;
using stepwell::RegistryScope;

// The values match those in lines() field by field. The paths all differ and the two flags are
// opposite, so a reader or writer that swaps two fields fails the comparison.
InstallerContext sample_context() {
  return {"S-1-5-21-1-2-3-1001", "C:\\T", "C:\\D", "C:\\P", "C:\\L", "C:\\R", "C:\\Games\\Launcher",
          RegistryScope::machine, true, false};
}

// Each line gets the ending, the last one included; tests that need an unterminated last line cut
// it off themselves.
std::string lines(std::string_view eol = "\r\n") {
  std::string s;
  for (auto l : {"[context]", "sid=S-1-5-21-1-2-3-1001", "temp=C:\\T", "desktop=C:\\D", "programs=C:\\P", "local=C:\\L",
                 "roaming=C:\\R", "directory=C:\\Games\\Launcher", "scope=machine", "legacy=1", "elevate=0"})
    s.append(l).append(eol);
  return s;
}

// Adds the little-endian byte order mark ff fe. The conversion result is dereferenced unchecked,
// so the text must be valid UTF-8.
std::string utf16(std::string_view text) { return "\xff\xfe" + stepwell::windows::to_utf16le(*stepwell::windows::utf8_to_utf16(text)); }

TEST(StepwellContextFile, ExactBytesAndRoundTrip) {
  const std::string bytes = stepwell::encode_context(sample_context());
  EXPECT_EQ(bytes, utf16(lines()));
  // The explicit length 8 is needed because the literal holds zero bytes; without it the string
  // would end after "[".
  EXPECT_EQ(bytes.substr(0, 8), std::string("\xff\xfe[\0c\0o\0", 8));
  EXPECT_EQ(stepwell::decode_context(bytes), sample_context());
}

TEST(StepwellContextFile, AcceptedEncodings) {
  // Covers UTF-8 without and with its mark, bare line feeds in UTF-8 and UTF-16, and a last line
  // whose two-byte CRLF is cut off.
  for (const std::string& bytes : {lines(), "\xef\xbb\xbf" + lines(), lines("\n"), utf16(lines("\n")),
                                   lines().substr(0, lines().size() - 2)}) {
    auto r = stepwell::decode_context(bytes);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, sample_context());
  }
}

// Changes the first match only. If the pattern is absent, find returns npos and
// std::string::replace throws, so a pattern that no longer fits lines() cannot pass unnoticed.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  return s.replace(at, from.size(), to);
}

TEST(StepwellContextFile, Refusals) {
  // The UTF-16 cases are half a unit after the mark and the lone surrogate D800. In the overlong
  // case "C:\" and 997 letters make 1,000 units. Some cases fix which fault is reported first:
  // with both sid and elevate gone the message names sid, and a bad legacy flag is reported ahead
  // of the missing elevate field.
  const std::pair<std::string, const char*> cases[] = {
      {"", "The installer context header is missing."},
      {replace(lines(), "[context]", "[Context]"), "The installer context header is missing."},
      {replace(lines(), "[context]", " [context]"), "The installer context header is missing."},
      {"\xff\xfe[\0", "The installer context has invalid UTF-16 encoding."},
      {std::string("\xff\xfe\x00\xd8", 4), "The installer context has invalid UTF-16 encoding."},
      {"[context]\r\nsid=\xff\r\n", "The installer context has invalid UTF-8 encoding."},
      {lines() + "\r\n", "Malformed installer context."},
      {replace(lines(), "temp=C:\\T\r\n", "\r\ntemp=C:\\T\r\n"), "Malformed installer context."},
      {replace(lines(), "temp=C:\\T", "temp = C:\\T"), "Unexpected installer context field."},
      {replace(lines(), "temp=C:\\T", "Temp=C:\\T"), "Unexpected installer context field."},
      {replace(lines(), "temp=C:\\T", "temp="), "An installer context value is empty, too long, or malformed."},
      {replace(lines(), "temp=C:\\T", "temp=C:\\" + std::string(997, 'a')),
       "An installer context value is empty, too long, or malformed."},
      {replace(lines(), "temp=C:\\T", "temp=a\rb"), "An installer context value is empty, too long, or malformed."},
      {lines() + "sid=S-1-5-21-1-2-3-1001\r\n", "Duplicate installer context field."},
      {replace(lines(), "elevate=0\r\n", ""), "Missing installer context field: elevate"},
      {replace(replace(lines(), "elevate=0\r\n", ""), "sid=S-1-5-21-1-2-3-1001\r\n", ""),
       "Missing installer context field: sid"},
      {replace(lines(), "scope=machine", "scope=User"), "Invalid installer registry scope."},
      {replace(lines(), "legacy=1", "legacy=true"), "Invalid installer context flag."},
      {replace(replace(lines(), "legacy=1", "legacy=2"), "elevate=0\r\n", ""), "Invalid installer context flag."},
  };
  for (const auto& [bytes, message] : cases) {
    auto r = stepwell::decode_context(bytes);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(StepwellContextFile, Limits) {
  // 999 UTF-16 units pass, 1,000 do not; a character outside the BMP counts twice.
  auto with_temp = [](const std::string& v) { return replace(lines(), "temp=C:\\T", "temp=" + v); };
  EXPECT_TRUE(stepwell::decode_context(with_temp(std::string(999, 'a'))).has_value());
  // The last character is four UTF-8 bytes but a surrogate pair in UTF-16: 998 + 2 = 1,000 units.
  // Counting code points would give 999 and wrongly pass.
  EXPECT_FALSE(stepwell::decode_context(with_temp(std::string(998, 'a') + "\xf0\x9f\x98\x80")).has_value());
  // Only the first equals sign separates name from value; later ones belong to the value.
  EXPECT_EQ(stepwell::decode_context(with_temp("C:\\a=b"))->temp, "C:\\a=b");
  // The size limit is checked before anything else: 65,536 bytes pass it, one more does not.
  std::string at_limit = lines() + std::string(65536 - lines().size(), 'x');
  // The run of x forms a last line without an equals sign, so the content is bad in both checks.
  // The change of message from one size to the next is what shows where the limit lies.
  EXPECT_EQ(stepwell::decode_context(at_limit).error(), "Malformed installer context.");
  EXPECT_EQ(stepwell::decode_context(at_limit + "x").error(), "The installer context is too large.");
}

}  // namespace
