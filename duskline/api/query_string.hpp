#pragma once
// Query strings read as application/x-www-form-urlencoded: pairs split at
// "&" and the first "=", "+" as a space, %XX decoded (a "%" without two hex
// digits kept as it is), text that is not UTF-8 decoded lossily.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace duskline::api {

// The decoded value of `name` (none when absent); the reader's message
// ("duplicate field `<name>`") when the query names it twice.
std::expected<std::optional<std::string>, std::string> query_value(std::string_view target, std::string_view name);

}  // namespace duskline::api
