/*
 * Cuts the last component off a path, so that callers can climb it: "a/b/c" gives "a/b", then "a",
 * then none.
 */
#include "patcher/patch/verifier/scan_records.hpp"


namespace patcher::patch::verifier {

std::optional<std::string_view> path_parent(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const auto sep = path.find_last_of("/\\");
  // A lone leading separator, as in "/a", also gives none, not an empty parent.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  return path.substr(0, sep);
}

}  // namespace patcher::patch::verifier
