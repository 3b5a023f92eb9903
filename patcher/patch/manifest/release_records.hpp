#pragma once
// Checks across the records of a loaded release, run once at load so that
// no later step installs what the release cannot mean:
//
// - a file's size must be the sum of its chunks' sizes: an installed file is
//   exactly its chunks, so a record that says otherwise could never verify
//   (a chunk the release does not hold is left for the steps that fetch it);
// - a symbolic link's target is resolved component by component through the
//   release's other links, as the system resolves it once they exist: a
//   target that then leaves the install root, or a chain of links that does
//   not end, is refused. Each target alone also passes the lexical check of
//   manifest_paths::check_symlink_target.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch {

class PatchManifestReader;
class ManifestChunkIndex;

namespace release_records {

// The target text of the link at an install-relative path, or nothing when
// no link is there.
using LinkLookup = std::function<std::optional<std::string>(std::string_view path)>;

// Resolves the link at `link_path` with `target` through `lookup`; refused
// (InvalidData) when the path leaves the root or more than kMaxLinkHops
// links are followed.
PatcherResult<void> check_link_chain(std::string_view link_path, std::string_view target, const LinkLookup& lookup);

// The most links one resolution follows before it counts as a loop (the
// limit the system itself applies).
inline constexpr int kMaxLinkHops = 40;

PatcherResult<void> check_file_sizes(const PatchManifestReader& reader, const ManifestChunkIndex& index);
PatcherResult<void> check_link_chains(const PatchManifestReader& reader);

}  // namespace release_records
}  // namespace patcher::patch
