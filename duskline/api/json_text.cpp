/*
 * Formats single JSON values and appends each to the caller's string; commas and braces are left
 * to the caller.
 */
#include "duskline/api/json_text.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace duskline::api::json_text {

void append_string(std::string& out, std::string_view text) {
  // With the default error handler, dump would throw on invalid UTF-8.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_uint(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // Whole values keep a fraction part, so a reader sees a float (100.0).
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out += ':';
}

}  // namespace duskline::api::json_text
