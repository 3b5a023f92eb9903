#pragma once
// Resolution of the folder an install request names into the root the
// install uses: a drive root or the programs folder gets a product folder,
// a launcher folder leads to its game folder under resources (an existing
// marked one first), and a folder that already holds other things without
// a marker gets a product folder. Resolution only reads: nothing is created
// or changed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duskline/operations/install_root_policy/policy.hpp"

namespace duskline::operations::install_root_policy {

// Whether the folder holds an entry named "orvalinde.ok" in any letter case.
errors::AgentResult<bool> contains_install_marker(const PolicyContext& ctx, std::string_view folder);

// Inside the launcher folder L with the root's components T below it: for
// L itself, L/resources, a product folder directly in L, or a product folder
// under resources, the first existing non-empty product folder under
// resources that holds a marker; else the given game folder under resources,
// or L/resources/<slug>. Nothing (keep the root) otherwise.
errors::AgentResult<std::optional<std::string>> resolve_launcher_managed_root(const PolicyContext& ctx,
                                                                             const LauncherDirectory& launcher,
                                                                             std::string_view root,
                                                                             std::string_view slug);

// The requested root resolved for the product's slug; every refusal and
// error of the checks is returned unchanged.
errors::AgentResult<std::string> resolve_install_root(const PolicyContext& ctx, std::string_view requested,
                                                      std::string_view slug);

}  // namespace duskline::operations::install_root_policy
