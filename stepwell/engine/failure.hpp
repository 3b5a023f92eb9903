#pragma once
// The helper's actions report failures as message texts.

#include <expected>
#include <string>
#include <string_view>

namespace stepwell {

inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace stepwell
