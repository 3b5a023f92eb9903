#pragma once
// Text that the operating system hands a process as bytes (environment
// values, process image names, arguments): UTF-8 checks and lossy conversion.

#include <string>
#include <string_view>

namespace platform {

bool is_valid_utf8(std::string_view bytes);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace platform
