/*
 * Validates an install-relative path by its text alone, without touching the disk, and joins it to
 * the root.
 */
#include "patcher/patch/repairer/install_path.hpp"

#include <fmt/format.h>

namespace patcher::patch::repairer {

PatcherResult<std::filesystem::path> install_path(const std::filesystem::path& install_root,
                                                  std::string_view relative_path) {
  const std::filesystem::path relative{std::string(relative_path)};
  if (relative_path.empty()) return std::unexpected(PatcherError::invalid_state("Install-relative path is empty"));
  if (relative.is_absolute() || relative.has_root_name()) {
    return std::unexpected(PatcherError::invalid_state(fmt::format("Install-relative path {} is absolute", relative_path)));
  }
  // The checks below use the normalized text, so inner dots are resolved first: "a/../../b"
  // becomes "../b" and is refused, while "a/../b" becomes "b" and passes.
  const auto normal = relative.lexically_normal();
  const auto text = normal.generic_string();
  if (text.empty() || text == "." || text == "./") {
    return std::unexpected(
        PatcherError::invalid_state(fmt::format("Install-relative path {} names the install root", relative_path)));
  }
  // The slash in the prefix keeps names such as "..data" allowed.
  if (text == ".." || text.starts_with("../")) {
    return std::unexpected(
        PatcherError::invalid_state(fmt::format("Install-relative path {} leaves the install root", relative_path)));
  }
  if (install_root.empty()) return relative;
  // The path is joined as given, not in its normalized form.
  return install_root / relative;
}

}  // namespace patcher::patch::repairer
