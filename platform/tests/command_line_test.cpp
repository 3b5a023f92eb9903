/*
 * Pins down the quoting and splitting of Windows parameter texts. The first test runs each pair in
 * both directions, so quoting and splitting have to agree with each other. The second feeds the
 * splitter texts that the joiner would not write, such as repeated blanks or an unclosed quote.
 */
#include "platform/process/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::process::join_windows_arguments;
using platform::process::quote_windows_argument;
using platform::process::split_windows_arguments;
using Args = std::vector<std::string>;

struct QuoteCase {
  Args args;
  std::string joined;
};

TEST(WindowsCommandLine, QuotesAndReadsBack) {
  // The trailing backslash of the Program Files case is doubled before the closing quote; the two
  // inner ones of the server path stay single pairs.
  const QuoteCase cases[] = {
      {{""}, R"("")"},
      {{"/quiet", "/norestart"}, "/quiet /norestart"},
      {{R"(C:\Program Files\)"}, R"("C:\Program Files\\")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(a\b)"}, R"(a\b)"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{"tab\there"}, "\"tab\there\""},
      {{"x", "", "y z"}, R"(x "" "y z")"},
      {{R"(\\server\share\a b\\)"}, R"("\\server\share\a b\\\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_windows_arguments(c.args), c.joined);
    EXPECT_EQ(split_windows_arguments(c.joined), c.args) << c.joined;
  }
  EXPECT_EQ(join_windows_arguments({}), "");
  EXPECT_EQ(quote_windows_argument("plain"), "plain");
}

TEST(WindowsCommandLine, SplitsByTheRuntimeRules) {
  // In the case with four backslashes, they halve to two and the quote opens, so the blank in "b
  // c" does not split.
  const std::pair<std::string, Args> cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"  a   b\tc ", {"a", "b", "c"}},
      {R"("a b"c d)", {"a bc", "d"}},
      {R"(a\\\\"b c")", {R"(a\\b c)"}},
      {R"(\"x\")", {R"("x")"}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"("in ""quoted"" text")", {R"(in "quoted" text)"}},
      {R"("unterminated here)", {"unterminated here"}},
      {R"("" x)", {"", "x"}},
  };
  for (const auto& [text, args] : cases) EXPECT_EQ(split_windows_arguments(text), args) << text;
}

}  // namespace
