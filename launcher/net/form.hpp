#pragma once
// application/x-www-form-urlencoded, both ways: a space is "+", every byte
// but ASCII letters, digits and "*-._" is percent-encoded; reading turns
// "+" into a space, decodes escapes and replaces invalid UTF-8.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::net {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

std::string form_encode(std::string_view text);
// "a=1&b=2" in the pairs' order.
std::string form_body(const FormPairs& pairs);
FormPairs form_decode(std::string_view query);
// The first value of `name`, or nothing.
const std::string* first_value(const FormPairs& pairs, std::string_view name);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace launcher::net
