/*
 * Formats the relative paths of manifests and bundles and joins them to a base URL.
 */
#include "patcher/patch/manifest/content_layout.hpp"

#include <fmt/format.h>

namespace patcher::patch {

// Id 0x1AB gives "manifests/00000000000001AB.manifest".
std::string manifest_path(std::uint64_t manifest_id) { return fmt::format("manifests/{:016X}.manifest", manifest_id); }

std::string bundle_path(std::uint64_t bundle_id) { return fmt::format("bundles/{:016x}.bundle", bundle_id); }

std::string content_url(std::string_view base_url, std::string_view path) {
  return fmt::format("{}/{}", base_url, path);
}

}  // namespace patcher::patch
