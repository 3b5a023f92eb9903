#pragma once
// Windows path texts: the installation path rules and their one normal form,
// comparisons, and the small helpers the layer needs to take paths apart.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stepwell::windows {

// A parsed absolute drive path: "C:" and its components (no ".", "..").
struct DrivePath {
  std::string drive;  // as written, "C:" or "d:"
  std::vector<std::string> components;
};

// The normalised installation path, or the rule's message.
std::expected<std::string, std::string> validate_installation_path(std::string_view path);

// Case-insensitive ordinal comparison of the normalised forms; a path that
// fails the rules equals nothing.
bool paths_equal(std::string_view a, std::string_view b);

// True when the text has a prefix and a root ("C:\", "\\server\share\").
bool is_absolute(std::string_view path);

// Splits an absolute drive path at "\" and "/" with "." and ".." resolved
// lexically; none for anything else. Used by the layer to find files.
std::optional<DrivePath> parse_drive_path(std::string_view path);

std::string format_drive_path(const DrivePath& path);

// "a\b" + "c" with exactly one separator between.
std::string join_path(std::string_view base, std::string_view name);

// The parent of an absolute path, or none at the root.
std::optional<std::string> parent_path(std::string_view path);

}  // namespace stepwell::windows
