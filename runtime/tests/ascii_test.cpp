/*
 * Runs the ASCII helpers over fixed inputs, including bytes above 0x7F, which trimming and case
 * folding must leave unchanged.
 */
#include "runtime/ascii.hpp"

#include <gtest/gtest.h>

namespace {

namespace ascii = runtime::ascii;

TEST(AsciiTest, TrimTakesWhiteSpaceOffBothEndsOnly) {
  struct Case {
    std::string_view in, trimmed, blanks_trimmed;
  };
  // The second row separates the two functions: trim removes everything, while trim_blanks drops
  // the space and tab and stops at the carriage return.
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\f\v", "", "\r\n\f\v"},
      {"  a b  ", "a b", "a b"},
      {"\ta\r\n", "a", "a\r\n"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(ascii::trim_blanks(c.in), c.blanks_trimmed) << c.in;
  }
}

TEST(AsciiTest, CaseFoldingTouchesAsciiLettersOnly) {
  EXPECT_EQ(ascii::lower("Content-TYPE: Ab9\xc3\x84"), "content-type: ab9\xc3\x84");
  EXPECT_TRUE(ascii::equals_ci("Content-Range", "content-range"));
  EXPECT_FALSE(ascii::equals_ci("content-range", "content-rang"));
  EXPECT_FALSE(ascii::equals_ci("\xc3\x84", "\xc3\xa4"));  // Ä and ä differ outside ASCII
  // The two differ only in bit 0x20, just as letter cases do, so folding by that bit alone would
  // match them.
  EXPECT_FALSE(ascii::equals_ci("[", "{"));               // 0x5B and 0x7B are not letters
  EXPECT_TRUE(ascii::starts_with_ci("Multipart/ByteRanges; boundary=x", "multipart/byteranges"));
  EXPECT_FALSE(ascii::starts_with_ci("multi", "multipart"));
}

}  // namespace
