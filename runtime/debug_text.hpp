#pragma once
// Texts written the way a debug rendering shows them: in double quotes, with
// quotes, backslashes and control characters escaped, so that a text from
// outside can never break a log line or a message apart.

#include <string>
#include <string_view>

namespace runtime {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace runtime
