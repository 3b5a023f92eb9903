#pragma once
// The Windows launch of the agent passes its parameters as one command-line
// text, which the agent's C runtime splits again. quote_argument writes one
// argument so that it comes back unchanged: in double quotes, a run of
// backslashes doubled where a quote or the closing quote follows it, a quote
// escaped with a backslash. Linux passes argument vectors and needs none of it.

#include <string>
#include <string_view>

namespace launcher::services {

// UTF-8 in (an invalid sequence becomes U+FFFD), the UTF-16 code units of the
// quoted argument out.
std::u16string quote_argument(std::string_view text);

}  // namespace launcher::services
