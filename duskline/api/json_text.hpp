#pragma once
// The API's compact JSON text, written piece by piece so that every writer of
// one document produces the same bytes: strings with standard escaping (text
// that is not valid UTF-8, such as a Linux file name, is written with U+FFFD
// in place of the bad bytes, so every answer can be written), integers in
// plain decimal, and doubles in the shortest form that reads back to the same
// value, with ".0" when whole and null when not finite.

#include <cstdint>
#include <string>
#include <string_view>

namespace duskline::api::json_text {

void append_string(std::string& out, std::string_view text);
void append_uint(std::string& out, std::uint64_t value);
void append_double(std::string& out, double value);
// `"key":`
void append_key(std::string& out, std::string_view key);

}  // namespace duskline::api::json_text
