/*
 * Checks quote_argument against expected UTF-16 text. The result is wrapped in quotes, a quote
 * inside gets a backslash, and backslashes are doubled only where a quote, inner or closing,
 * follows them. So one backslash before a quote becomes three, two for itself and one for the
 * quote, while a\b keeps its single one.
 */
#include "launcher/services/windows/quote_argument.hpp"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  std::u16string quoted;
  // GoogleTest finds this through argument-dependent lookup and prints the case name instead of
  // the object's bytes.
  friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
};

class QuoteArgument : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgument, SurvivesTheRuntimeSplit) { EXPECT_EQ(launcher::services::quote_argument(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Launcher, QuoteArgument,
    ::testing::Values(QuoteCase{"folder_ending_in_backslash", "C:\\Program Files\\X\\", u"\"C:\\Program Files\\X\\\\\""},
                      QuoteCase{"quote", "a\"b", u"\"a\\\"b\""},
                      QuoteCase{"backslash_then_quote", "a\\\"b", u"\"a\\\\\\\"b\""},
                      QuoteCase{"backslash_inside", "a\\b", u"\"a\\b\""},
                      QuoteCase{"two_backslashes_at_the_end", "a\\\\", u"\"a\\\\\\\\\""},
                      QuoteCase{"empty", "", u"\"\""},
                      QuoteCase{"tab_and_space", "a b\tc", u"\"a b\tc\""},
                      QuoteCase{"outside_the_basic_plane", "\xF0\x9F\x98\x80\xC3\xA9", u"\"\U0001F600\u00E9\""},
                      QuoteCase{"invalid_utf8", "a\xFF" "b", u"\"a\uFFFDb\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
