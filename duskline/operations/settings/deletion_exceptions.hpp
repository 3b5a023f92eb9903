#pragma once
// The deletion exceptions a client sends for an install: glob patterns of
// install-relative paths the patch operations leave alone. Each entry is
// trimmed, "\" read as "/", slashes at both ends removed; it must not be
// empty (invalid_request "deletion exception pattern must not be empty"),
// hold a "." or ".." piece ("deletion exception pattern contains traversal
// segment: <entry>") or a ":" ("deletion exception pattern must be relative:
// <entry>"), and must compile under the patch matcher's options ("invalid
// deletion exception glob pattern: <entry>", the first failing one; the
// matcher logs each failure). Entries equal after ASCII lower-casing count
// once, at their first place. <entry> is quoted as sent.

#include <expected>
#include <string>
#include <vector>

#include "duskline/errors/coded_error.hpp"

namespace duskline::operations::settings {

// The stored list for a requested one, or the first refusal.
std::expected<std::vector<std::string>, errors::CodedError> normalize_deletion_exceptions(const std::vector<std::string>& requested);

}  // namespace duskline::operations::settings
