/*
 * Formats times as UTC text with nanosecond digits; file times are first converted to nanoseconds
 * since 1970.
 */
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "patcher/patch/verifier/verify_types.hpp"

namespace patcher::patch::verifier {

// Negative input prints as the start of 1970. For 90,061,000,000,005 the day count is 1 and the
// rest splits into 1 h, 1 min, 1 s and 5 ns, giving 1970-01-02T01:01:01.000000005Z.
std::string nanos_to_civil_time(std::int64_t nanos) {
  if (nanos < 0) nanos = 0;
  constexpr std::int64_t kPerDay = 86'400'000'000'000;
  const std::int64_t days = nanos / kPerDay;
  std::int64_t rest = nanos % kPerDay;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  const std::int64_t hours = rest / 3'600'000'000'000;
  rest %= 3'600'000'000'000;
  const std::int64_t minutes = rest / 60'000'000'000;
  rest %= 60'000'000'000;
  const std::int64_t seconds = rest / 1'000'000'000;
  const std::int64_t fraction = rest % 1'000'000'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), hours, minutes, seconds,
                     fraction);
}

std::string file_time_to_civil_time(std::int64_t file_time) {
  const std::int64_t ticks = file_time < platform::kUnixEpochFileTime ? 0 : file_time - platform::kUnixEpochFileTime;
  // A tick is 100 ns, so a count above this would overflow the multiplication. It is capped
  // instead, which prints a time in the year 2262.
  constexpr std::int64_t kMaxTicks = std::numeric_limits<std::int64_t>::max() / 100;
  return nanos_to_civil_time(ticks > kMaxTicks ? kMaxTicks * 100 : ticks * 100);
}

}  // namespace patcher::patch::verifier
