/*
 * Checks how download settings are read from environment variables and how long a retry waits. The
 * settings tests pass load_download_settings a lookup over a fixed map, so the real environment
 * plays no part until the one test that sets a process variable. Unusable values do not fail the
 * load: the setting falls back, and unparsable text also leaves a log warning. A log capture
 * therefore has to be created before the load it observes. Trimming, number parsing and the
 * backoff delay are also tested directly, as tables of inputs and results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "patcher/patch/download/download_settings.hpp"
#include "runtime/log.hpp"

namespace patcher::patch {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The closure owns the map, so the lookup stays valid after the caller's map is gone. A name that
// is set to an empty text returns that text, while an absent name returns nullopt.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    // The map's default comparator cannot search by string_view, so a std::string key is built.
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::size_t unparsable_warnings(runtime::log::CaptureScope& capture) {
  return capture.sink().find("Ignoring unparsable patcher setting").size();
}

TEST(DownloadSettings, DefaultsWhenNothingIsSet) {
  runtime::log::CaptureScope capture;
  const auto s = load_download_settings(environment({}));
  EXPECT_FALSE(s.trace_chunk_id.has_value());
  EXPECT_FALSE(s.queue_diag);
  // The interval has a value even with diagnostics off, whereas the optional settings use an empty
  // optional for off.
  EXPECT_EQ(s.queue_diag_interval_ms, 5000u);
  EXPECT_FALSE(s.queue_validate_downloads);
  EXPECT_FALSE(s.chunk_wait_summary_ms.has_value());
  EXPECT_FALSE(s.completion_send_warn_ms.has_value());
  EXPECT_EQ(unparsable_warnings(capture), 0u);
}

TEST(DownloadSettings, TrimRemovesUnicodeWhiteSpaceAndRejectsBadUtf8) {
  // Only the ends are trimmed, so 7 8 keeps its space, and a text of white space alone gives an
  // empty string, not nullopt. Nullopt is kept for invalid UTF-8, such as the cut-off sequence
  // after 1. The literal "\xff" "1" is split because the hex escape would otherwise take in the 1.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  7\t\n", "7"},
      {"\u00A0\u3000 7 \u2028\u205F", "7"},
      {"\u200A7\u1680", "7"},
      {"7 8", "7 8"},
      {" \u0085 ", ""},
      {"\u200B7", "\u200B7"},  // zero-width space is not white space
      {"\xff" "1", std::nullopt},
      {"1\xc3", std::nullopt},
      {"\xc0\xb1", std::nullopt},  // overlong
      {"\xed\xa0\x80", std::nullopt},  // surrogate
  };
  for (const auto& [raw, trimmed] : cases) {
    const auto got = trim_setting(raw);
    // Fatal, so that got is only dereferenced below when it holds a value.
    ASSERT_EQ(got.has_value(), trimmed.has_value()) << raw;
    if (trimmed) {
      EXPECT_EQ(std::string(*got), *trimmed) << raw;
    }
  }
}

// The words are 1, on, yes and true, in any case and after trimming. Their opposites and the empty
// text are off without a warning; other text is off with one.
TEST(DownloadSettings, FlagsAreOnOnlyForTheFourWords) {
  struct Case {
    std::string value;
    bool on;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"1", true, false},     {"on", true, false},   {" Yes ", true, false}, {"TRUE", true, false},
      {"\u3000on\t", true, false},
      {"0", false, false},    {"off", false, false}, {"No", false, false},   {"false", false, false},
      {"", false, false},     {"y", false, true},    {"enabled", false, true}, {"2", false, true},
      {"\xff", false, true},
  };
  for (const auto& c : cases) {
    runtime::log::CaptureScope capture;
    const auto s = load_download_settings(environment({{"patcher_QUEUE_DIAG", c.value},
                                                       {"patcher_QUEUE_VALIDATE_DOWNLOADS", c.value}}));
    EXPECT_EQ(s.queue_diag, c.on) << c.value;
    EXPECT_EQ(s.queue_validate_downloads, c.on) << c.value;
    // The same value goes into two variables, so a bad one is warned about twice.
    EXPECT_EQ(unparsable_warnings(capture), c.warned ? 2u : 0u) << c.value;
  }
}

TEST(DownloadSettings, MillisecondValuesParseStrictly) {
  // One leading plus and leading zeros are accepted, but no other sign, unit or inner space.
  // 18446744073709551616 is 2^64, one past the largest value, and must be rejected rather than
  // wrap to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"250", 250},
      {"+250", 250},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"1.5", std::nullopt},
      {"10ms", std::nullopt},
      {"1 0", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [value, parsed] : cases) EXPECT_EQ(parse_millis(value), parsed) << value;
}

TEST(DownloadSettings, QueueDiagIntervalFallsBackTo5000) {
  struct Case {
    std::string value;
    std::uint64_t interval;
    bool warned;
  };
  // Zero parses but is no usable interval, so it falls back without a warning; -5 and abc do not
  // parse and warn as well. The spaces around 1000 are trimmed before parsing.
  const std::vector<Case> cases = {
      {"+250", 250, false}, {" 1000 ", 1000, false}, {"0", 5000, false}, {"-5", 5000, true}, {"abc", 5000, true},
  };
  for (const auto& c : cases) {
    runtime::log::CaptureScope capture;
    const auto s = load_download_settings(environment({{"patcher_QUEUE_DIAG_INTERVAL_MS", c.value}}));
    EXPECT_EQ(s.queue_diag_interval_ms, c.interval) << c.value;
    EXPECT_EQ(unparsable_warnings(capture), c.warned ? 1u : 0u) << c.value;
  }
}

TEST(DownloadSettings, UnparsableValueIsLoggedWithItsName) {
  runtime::log::CaptureScope capture;
  load_download_settings(environment({{"patcher_COMPLETION_SEND_WARN_MS", "5s"}}));
  const auto events = capture.sink().find("Ignoring unparsable patcher setting");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, runtime::log::Level::Warn);
  EXPECT_EQ(events[0].field_value("variable"), "patcher_COMPLETION_SEND_WARN_MS");
  EXPECT_EQ(events[0].field_value("value"), "5s");
  EXPECT_EQ(events[0].field_value("fallback"), "no warning");
}

TEST(DownloadSettings, TracedChunkIdInEitherBase) {
  // Decimal is preferred and hex is used when the digits need it: 31 stays 31 and is not read as
  // 0x31 (49), while 1f is 1 × 16 + 15 = 31. Underscores between digits are skipped. An empty
  // value warns here, unlike for the flags.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0x1F", 31},
      {"1f", 31},
      {"31", 31},
      {" 31 ", 31},
      {"1_000", 1000},
      {"+12", 12},
      {"+0x1f", 31},
      {"0xffff_ffff_ffff_ffff", kMax},
      {"18446744073709551615", kMax},
      {"0x10000000000000000", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-12", std::nullopt},
      {"0x", std::nullopt},
      {"12z", std::nullopt},
      {"_", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [value, id] : cases) {
    runtime::log::CaptureScope capture;
    const auto s = load_download_settings(environment({{"patcher_TRACE_CHUNK_ID", value}}));
    EXPECT_EQ(s.trace_chunk_id, id) << value;
    EXPECT_EQ(unparsable_warnings(capture), id ? 0u : 1u) << value;
  }
}

TEST(DownloadSettings, TracedChunkMatchesByBitPattern) {
  // As a signed 64-bit number this pattern, 2^64 - 2, is -2.
  const auto s = load_download_settings(environment({{"patcher_TRACE_CHUNK_ID", "0xFFFFFFFFFFFFFFFE"}}));
  EXPECT_TRUE(s.traces(-2));
  EXPECT_FALSE(s.traces(-1));
  // With no id configured nothing is traced, not even chunk 0.
  EXPECT_FALSE(DownloadSettings{}.traces(0));
}

TEST(DownloadSettings, ChunkWaitSummaryFromIntervalElseSwitch) {
  struct Case {
    std::optional<std::string> interval;
    std::optional<std::string> flag;
    std::optional<std::uint64_t> summary_ms;
  };
  // A usable non-zero interval wins even over a switch that says off. A zero or unparsable
  // interval leaves the decision to the switch, which brings 5000 ms when on and nothing
  // otherwise.
  const std::vector<Case> cases = {
      {"750", std::nullopt, 750},
      {"750", "off", 750},
      {"0", "on", 5000},
      {"abc", "yes", 5000},
      {std::nullopt, "1", 5000},
      {"abc", "no", std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // Unset values stay out of the map, so the lookup reports them as absent rather than empty.
    if (c.interval) env["patcher_CHUNK_WAIT_SUMMARY_MS"] = *c.interval;
    if (c.flag) env["patcher_CHUNK_WAIT_SUMMARY"] = *c.flag;
    EXPECT_EQ(load_download_settings(environment(env)).chunk_wait_summary_ms, c.summary_ms)
        << c.interval.value_or("<unset>") << " / " << c.flag.value_or("<unset>");
  }
}

TEST(DownloadSettings, CompletionSendWarningNeedsANonZeroValue) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {" +250 ", 250}, {"0", std::nullopt}, {"soon", std::nullopt}};
  for (const auto& [value, ms] : cases) {
    EXPECT_EQ(load_download_settings(environment({{"patcher_COMPLETION_SEND_WARN_MS", value}})).completion_send_warn_ms,
              ms)
        << value;
    EXPECT_EQ(load_download_settings(environment({{"patcher_CHUNK_WAIT_DIAG_MS", value}})).chunk_wait_diag_ms, ms)
        << value;
  }
  EXPECT_FALSE(load_download_settings(environment({})).chunk_wait_diag_ms.has_value());
}

TEST(DownloadSettings, ProcessEnvironmentIsReadByName) {
  ::setenv("patcher_TEST_ONLY_SETTING", " on ", 1);
  // The spaces survive: the lookup returns the raw value, and trimming is left to the loading
  // code.
  EXPECT_EQ(platform::process_environment()("patcher_TEST_ONLY_SETTING"), " on ");
  ::unsetenv("patcher_TEST_ONLY_SETTING");
  EXPECT_FALSE(platform::process_environment()("patcher_TEST_ONLY_SETTING").has_value());
}

TEST(RetryBackoff, DoublesFromTheInitialDelayUpToTheMaximum) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint32_t attempt;
    RetryBackoffSettings settings;
    std::chrono::nanoseconds delay;
  };
  const RetryBackoffSettings defaults;
  // The delay is initial × 2^(attempt - 1), held to the maximum: attempt 5 gives 16 s and attempt
  // 6 would give 32 s, so 30 s. With 1 ns as the initial delay the exponent limit shows, since
  // attempts 31 and 40 both give 2^30 ns. A zero, negative or non-finite setting means no delay at
  // all.
  const std::vector<Case> cases = {
      {1, defaults, 1s},
      {2, defaults, 2s},
      {3, defaults, 4s},
      {0, defaults, 1s},  // attempt 0 counts like the first
      {5, defaults, 16s},
      {6, defaults, 30s},  // 32 s capped
      {40, defaults, 30s},
      {std::numeric_limits<std::uint32_t>::max(), defaults, 30s},
      {3, {0.25, 30.0}, 1s},
      {31, {1e-9, 1e9}, std::chrono::nanoseconds(1073741824)},  // exponent capped at 30
      {40, {1e-9, 1e9}, std::chrono::nanoseconds(1073741824)},
      {1, {0.0, 30.0}, 0s},
      {1, {-1.0, 30.0}, 0s},
      {1, {1.0, 0.0}, 0s},
      {1, {1.0, inf}, 0s},
      {1, {inf, 30.0}, 0s},
      {1, {nan, 30.0}, 0s},
      {1, {1.0, nan}, 0s},
      {1, {1e300, 1e300}, std::chrono::nanoseconds::max()},  // clamped, not overflowed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_backoff_delay(c.attempt, c.settings), c.delay)
        << "attempt " << c.attempt << " initial " << c.settings.initial_backoff_secs << " max "
        << c.settings.max_backoff_secs;
  }
}

}  // namespace
}  // namespace patcher::patch
