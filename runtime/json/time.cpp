/*
 * Converts between RFC 3339 text and a UTC nanosecond instant. Parsing reads the fixed columns
 * first, then walks an index over an optional fraction and a required offset, and does the time
 * arithmetic only once the whole text has been accepted. Formatting writes UTC, so the offset a
 * text arrived with is not kept.
 */
#include "runtime/json/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

namespace runtime::json {

namespace {

// `count` decimal digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  // Lets the caller probe columns of a short text before checking its length.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  // The fields are read by hand (a stream per time costs more than the rest
  // of a document); the calendar checks and arithmetic are the date library's.
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The size test comes first so that the separator lookups stay in bounds: 19 characters up to
  // the seconds, plus at least one for the offset.
  if (text.size() < 20 || year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::unexpected("input is not an RFC 3339 date and time");
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)}, date::day{static_cast<unsigned>(day)}};
  // ymd.ok() refuses days such as February 30; a leap second (23:59:60) is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::unexpected("input is out of range for an RFC 3339 date and time");
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (text[at] == '.') {
    std::size_t n = 0;
    // Digits past the ninth are consumed but dropped, so the value is cut, not rounded. For ".5"
    // nanos is 5 with n = 1, and the padding loop below makes it 500000000.
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++n)
      if (n < 9) nanos = nanos * 10 + (text[at] - '0');
    if (n == 0) return std::unexpected("input is not an RFC 3339 date and time: a fraction needs digits");
    for (; n < 9; ++n) nanos *= 10;
  }
  std::chrono::minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (oh < 0 || om < 0 || text.size() < at + 6 || text[at + 3] != ':' || oh > 23 || om > 59)
      return std::unexpected("input has an invalid RFC 3339 offset");
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::unexpected("input is missing the RFC 3339 offset");
  }
  if (at != text.size()) return std::unexpected("trailing input after the RFC 3339 date and time");
  const auto local = date::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
  // Local time runs ahead of UTC by the offset, hence the subtraction: 12:00+02:00 is 10:00Z.
  return Timestamp(local - offset) + std::chrono::nanoseconds(nanos);
}

std::string format_rfc3339(Timestamp time) {
  // Rounding down keeps the remainder non-negative before 1970: -0.25 s becomes second -1 plus
  // 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos = (time - seconds).count();
  std::string out = date::format("%FT%T", seconds);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

}  // namespace runtime::json
