// Parsing of the executor's environment settings, and the read-once rule.

#include <cstdlib>

#include <gtest/gtest.h>

#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/executor/settings/setting_parse.hpp"

namespace patcher::patch::executor::settings {
namespace {

// Feeds raw values to the setting parsers and compares the results, with nullopt standing for a
// variable that isn't set. Most tests use the pure parsing functions and never touch the
// environment, so their order doesn't matter. The last one goes through the real environment and
// the accessors that keep their first value, and therefore runs in a child process.
TEST(ExecutorSettings, Switches) {
  struct Case { RawValue raw; bool on; };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true},       {"on", true},      {"YES", true},        {" TrUe\t", true},
      {"\u00A0yes\u3000", true}, {"2", false},  {"tru", false},    {"yes please", false}, {"0", false},
      {"false", false},      {"y", false},      {"enabled", false}, {"", false},          {"\xff" "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_switch(c.raw), c.on) << (c.raw ? *c.raw : "<unset>");
}

TEST(ExecutorSettings, Milliseconds) {
  struct Case { RawValue raw; std::optional<std::uint64_t> ms; };
  // Surrounding Unicode white space and one leading plus are accepted, then nothing but decimal
  // digits. Zero counts as not set. The largest 64-bit value passes, and one more gives nullopt
  // instead of wrapping round to 0.
  const Case cases[] = {
      {" 2500 ", 2500},
      {"+2500", 2500},
      {"\u20032500\u2029", 2500},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"2_500", std::nullopt},
      {"2.5", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0", std::nullopt},
      {"25 00", std::nullopt},
      {"10ms", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_millis(c.raw), c.ms) << (c.raw ? *c.raw : "<unset>");
}

TEST(ExecutorSettings, PathFilters) {
  // A blank filter is the same as none, and no filter matches every path. A filter that is set
  // matches as a case-sensitive part of the path.
  EXPECT_EQ(parse_path_filter("  \t "), std::nullopt);
  EXPECT_EQ(parse_path_filter(" data/Paks "), "data/Paks");
  const auto filter = parse_path_filter("Paks");
  EXPECT_TRUE(path_matches(filter, "game/Paks/a.pak"));
  EXPECT_FALSE(path_matches(filter, "game/paks/a.pak"));
  EXPECT_TRUE(path_matches(std::nullopt, "anything"));
}

TEST(ExecutorSettings, SummaryIntervals) {
  EXPECT_EQ(parse_interval("250", std::nullopt, 5000), 250u);
  // An unreadable number falls back to the switch, which turns on the default interval.
  EXPECT_EQ(parse_interval("junk", "on", 5000), 5000u);
  EXPECT_EQ(parse_interval(std::nullopt, "off", 5000), std::nullopt);
}

TEST(ExecutorSettings, ChunkSelector) {
  const auto selector = parse_chunk_selector("  AB12  ");
  EXPECT_EQ(selector, "ab12");
  EXPECT_TRUE(chunk_selected(selector, 0x00000000AB120000));
  EXPECT_FALSE(chunk_selected(selector, 0x00000000AB130000));
  EXPECT_EQ(parse_chunk_selector("    "), std::nullopt);
  // Unlike a path filter, an unset selector selects nothing.
  EXPECT_FALSE(chunk_selected(std::nullopt, 0));
}

TEST(ExecutorSettings, ProgressDiagnostics) {
  using R = std::optional<std::pair<double, double>>;
  struct Case { RawValue raw; R range; };
  // Reversed bounds are swapped, and values above 100 are clamped. A lone number, or one with an
  // unreadable upper bound, becomes a range of one point; an unreadable lower bound voids the
  // range.
  const Case cases[] = {
      {"90..10", R{{10.0, 90.0}}}, {"10-20", R{{10.0, 20.0}}}, {"150", R{{100.0, 100.0}}},
      {"5..x", R{{5.0, 5.0}}},     {"x..50", std::nullopt},    {"", std::nullopt},
      {" 1.5 .. 2.5 ", R{{1.5, 2.5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress_diag_range(c.raw), c.range) << *c.raw;
  EXPECT_EQ(parse_progress_diag_every_ms(std::nullopt), 1000u);
  EXPECT_EQ(parse_progress_diag_every_ms("0"), 1000u);
  EXPECT_EQ(parse_progress_diag_every_ms("250"), 250u);
}

// Both variables change after the first read, yet the accessors must go on returning true and 40.
// The child reports through its exit code, and _Exit ends it without running static destructors or
// exit handlers.
TEST(ExecutorSettingsDeathTest, ValueIsReadOncePerProcess) {
  // In a child process of its own, so that no other test has read the value.
  EXPECT_EXIT(
      {
        ::setenv("patcher_SLICE_DIAG", " Yes ", 1);
        ::setenv("patcher_SLICE_WATCHDOG_MS", "+40", 1);
        const bool first = slice_diag();
        const auto first_ms = slice_watchdog_ms();
        ::setenv("patcher_SLICE_DIAG", "0", 1);
        ::unsetenv("patcher_SLICE_WATCHDOG_MS");
        const bool kept = first && slice_diag() && first_ms == 40u && slice_watchdog_ms() == 40u;
        std::_Exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace patcher::patch::executor::settings
