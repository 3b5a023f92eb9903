/*
 * Derives path comparison keys, prints ids as hex, and checks relative paths one "/"-separated
 * part at a time.
 */
#include "patcher/patch/planner/ids.hpp"

#include <fmt/format.h>

#include "patcher/patch/manifest/paths.hpp"

namespace patcher::patch::planner {

std::uint64_t path_identity_key(std::string_view path) { return path_id(path); }

// Zero-padded to 16 digits: 255 gives 00000000000000FF.
std::string format_id(std::uint64_t id) { return fmt::format("{:016X}", id); }

bool is_contained_relative_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = path.find('/', start);
    // A leading "/" makes the first part empty, which refuses absolute paths.
    const std::string_view part = path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    // The manifest's name check also splits at "\" and refuses ".", ".."
    // and drive prefixes in each part.
    if (part.empty() || part.front() == '\\' || part.back() == '\\' || part.find("\\\\") != std::string_view::npos ||
        !manifest_paths::is_safe_name(part)) {
      return false;
    }
    if (at == std::string_view::npos) return true;
    // After "a/" this equals the length, so the next part is empty and the trailing slash is
    // refused.
    start = at + 1;
  }
}

}  // namespace patcher::patch::planner
