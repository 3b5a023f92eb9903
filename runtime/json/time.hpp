#pragma once
// RFC 3339 times: read with a "Z" or a numeric offset and held as the UTC
// instant (the offset applied), nanosecond resolution; written in UTC with
// "Z" and 0, 3, 6 or 9 fraction digits, the fewest that keep the value.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace runtime::json {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);
std::string format_rfc3339(Timestamp time);

}  // namespace runtime::json
