/*
 * Turns the patterns a client sent into the list to store, in two passes. The first cleans, checks
 * and de-duplicates and stops at the first bad entry; the second compiles what is left. A
 * malformed entry is therefore reported ahead of a glob that does not compile, even if it comes
 * later in the list.
 */
#include "duskline/operations/settings/deletion_exceptions.hpp"

#include <set>

#include "patcher/matcher/patch_matcher.hpp"
#include "platform/paths/path_text.hpp"
#include "runtime/ascii.hpp"

namespace duskline::operations::settings {

namespace {

errors::CodedError refused(std::string message) { return {errors::ErrorCode::InvalidRequest, std::move(message), std::nullopt}; }

}  // namespace

std::expected<std::vector<std::string>, errors::CodedError> normalize_deletion_exceptions(const std::vector<std::string>& requested) {
  struct Kept {
    std::string pattern;
    // Points into `requested`, so that a compile failure can quote the entry before its clean-up.
    const std::string* sent;
  };
  std::vector<Kept> kept;
  std::set<std::string> seen;
  for (const auto& entry : requested) {
    std::string text(platform::paths::trim_unicode(entry));
    for (auto& c : text)
      if (c == '\\') c = '/';
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return std::unexpected(refused("deletion exception pattern must not be empty"));
    text = text.substr(first, text.find_last_not_of('/') - first + 1);
    std::string pattern;
    // Empty pieces are skipped, so "a//b" becomes "a/b". The last piece sets start to size + 1,
    // which ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
      const auto slash = std::min(text.find('/', start), text.size());
      const std::string piece = text.substr(start, slash - start);
      start = slash + 1;
      if (piece.empty()) continue;
      if (piece == "." || piece == "..") return std::unexpected(refused("deletion exception pattern contains traversal segment: " + entry));
      if (piece.find(':') != std::string::npos) return std::unexpected(refused("deletion exception pattern must be relative: " + entry));
      pattern += (pattern.empty() ? "" : "/") + piece;
    }
    if (seen.insert(runtime::ascii::lower(pattern)).second) kept.push_back({std::move(pattern), &entry});
  }
  // Every pattern is compiled (the matcher logs each failure); the first
  // failing one is named.
  std::vector<std::string> out;
  const std::string* failed = nullptr;
  for (const auto& k : kept) {
    if (patcher::matcher::compile_patterns_lenient({k.pattern}, "patcher::matcher").empty() && !failed) failed = k.sent;
    out.push_back(k.pattern);
  }
  if (failed) return std::unexpected(refused("invalid deletion exception glob pattern: " + *failed));
  return out;
}

}  // namespace duskline::operations::settings
