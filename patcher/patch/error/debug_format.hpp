#pragma once
// Helpers for the structured debug form of error values.

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace patcher::patch::debug_format {

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quote(std::string_view text);
inline std::string quote(const std::string& text) { return quote(std::string_view(text)); }
inline std::string quote(const char* text) { return quote(std::string_view(text)); }
inline std::string quote_path(const std::filesystem::path& path) { return quote(std::string_view(path.native())); }
std::string optional_text(const std::optional<std::string>& text);

}  // namespace patcher::patch::debug_format
