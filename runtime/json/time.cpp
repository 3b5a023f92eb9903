#include "runtime/json/time.hpp"

#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

namespace runtime::json {

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  // The date library reads the layout; the shape checks keep it from
  // accepting what RFC 3339 does not (a missing time, a one-digit field).
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size()) return std::unexpected("input is out of range or too short for an RFC 3339 date and time");
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    const bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : kShape[i] == 'T' ? (c == 'T' || c == 't') : c == kShape[i];
    if (!ok) return std::unexpected("input contains invalid characters for an RFC 3339 date and time");
  }
  std::string normalised(text);
  normalised[10] = 'T';
  const char last = normalised.back();
  const bool utc = last == 'Z' || last == 'z';
  if (utc) normalised.back() = '+', normalised += "00:00";
  std::istringstream in(normalised);
  Timestamp out;
  in >> date::parse("%FT%T%Ez", out);
  if (in.fail()) return std::unexpected("input is not a valid RFC 3339 date and time");
  if (in.peek() != std::char_traits<char>::eof()) return std::unexpected("trailing input after the RFC 3339 date and time");
  return out;
}

std::string format_rfc3339(Timestamp time) {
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
