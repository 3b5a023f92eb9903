/*
 * Checks that text comes back in double quotes with quotes, backslashes and control characters
 * escaped, both as a new string and appended to an existing one.
 */
#include "runtime/debug_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DebugText, QuotesAndEscapesWhatWouldBreakALine) {
  const struct {
    // A view carries its length, so the nul case keeps all 7 bytes; a bare C string would end
    // after 3.
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Games", R"("C:\\Games")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // bytes above ASCII pass unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::debug_quoted(c.in), c.out) << c.out;
}

TEST(DebugText, AppendsAfterWhatIsThere) {
  std::string out = "path=";
  runtime::append_debug_quoted(out, "x\"y");
  EXPECT_EQ(out, R"(path="x\"y")");
}

}  // namespace
