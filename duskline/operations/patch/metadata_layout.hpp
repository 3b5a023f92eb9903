#pragma once
// The per-product files of the agent below the data root that the patcher
// writes: the patch database of the foreground install and the one of the
// background download, both in Metadata/<slug>/. The slug comes from the
// registry or from a marker in a folder the player chose, so it is refused
// (invalid_request) unless it is one plain name; the background record and
// the cached manifests have their builders in background_download/store.

#include <filesystem>
#include <string_view>

#include "duskline/errors/agent_error.hpp"

namespace duskline::operations::patch {

// <root>/Metadata/<slug>/<slug>.db
errors::AgentResult<std::filesystem::path> patch_database_path(const std::filesystem::path& data_root,
                                                               std::string_view product_slug);
// <root>/Metadata/<slug>/<slug>.background.db
errors::AgentResult<std::filesystem::path> background_database_path(const std::filesystem::path& data_root,
                                                                    std::string_view product_slug);

}  // namespace duskline::operations::patch
