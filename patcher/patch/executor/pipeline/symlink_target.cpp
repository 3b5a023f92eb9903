/*
 * Decides from path text and manifest ids alone, without touching the disk, whether a link's
 * target is a directory. The target is joined to the folder the link lies in, normalized to an
 * install-relative path, and that path's id is searched among the manifest's directories.
 */
#include "patcher/patch/executor/pipeline/symlink_target.hpp"

#include "patcher/patch/manifest/path_id.hpp"

#include <algorithm>
#include <vector>

namespace patcher::patch::executor {

std::string normalize_link_path(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    const auto segment = text.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    // For text ending in "/" this makes start equal to the size; one more round then sees an empty
    // segment and drops it.
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : kept) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

bool is_symlink_target_directory(std::span<const Directory> directories, std::string_view link_path,
                                 std::string_view target) {
  if (!target.empty() && target.back() == '/') return true;
  std::string candidate;
  const auto slash = link_path.rfind('/');
  if (slash != std::string_view::npos && slash != 0) {
    candidate = std::string(link_path.substr(0, slash));
    if (candidate.back() != '/') candidate += '/';
  }
  // For link "a/b/link" and target "../c" the candidate is "a/b/../c", which normalizes to "a/c".
  candidate += target;
  const auto resolved = normalize_link_path(candidate);
  if (resolved.empty()) return true;
  // std::isalpha is undefined for negative values, hence the unsigned char.
  const auto c0 = static_cast<unsigned char>(resolved[0]);
  if (resolved[0] == '\\' || (resolved.size() >= 2 && resolved[1] == ':' && std::isalpha(c0) && c0 < 0x80)) {
    return false;
  }
  const auto id = stored_path_id(resolved);
  return std::any_of(directories.begin(), directories.end(), [&](const Directory& d) { return d.id == id; });
}

}  // namespace patcher::patch::executor
