#pragma once
// The bookkeeping of an install's module list against the registry: which
// modules count as installed, how two id lists merge, how a selection
// rebuilds the list, whether an install matches a manifest state, and how the
// registry's offer reconciles the selection. Pure; nothing here fails but
// reconcile_module_selection.

#include <expected>
#include <optional>
#include <vector>

#include "duskline/errors/coded_error.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/patch_state/product_state.hpp"
#include "duskline/registry_client/catalogue.hpp"
#include "duskline/registry_client/product_detail.hpp"
#include "duskline/registry_client/resolve_types.hpp"
#include "runtime/uuid.hpp"

namespace duskline::operations {

using runtime::Uuid;

// The ids of the active modules, in list order, repeats kept.
std::vector<Uuid> installed_module_ids(const std::vector<install_metadata::InstalledModule>& modules);

// `first` then `second`, each id at its first occurrence only.
std::vector<Uuid> merge_module_ids(const std::vector<Uuid>& first, const std::vector<Uuid>& second);

// Rebuilds the module list: one active entry per selected id (selection
// order, each keeping the manifest id the list had for it; with repeated ids
// the last entry counts), then every other entry as cleanup_pending.
void reconcile_installed_modules(install_metadata::InstallMetadata& metadata, const std::vector<Uuid>& selection);

// UpToDate when every active module's manifest id is the manifest state's
// active one (a module the state does not list matches only without a
// manifest id); OutOfDate otherwise or without a state.
patch_state::ProductStatus coarse_status(const std::vector<install_metadata::InstalledModule>& modules,
                                         const std::optional<registry_client::ProductManifestState>& state);

// Keeps the active modules the registry still offers, adds the offered
// required ones, and leaves the rest for clean-up. No offered module:
// no_modules_selected "no available modules for product <slug>", metadata
// unchanged. Logs "reconciled installed modules with registry selection"
// (INFO) when the selection changes.
std::expected<void, errors::CodedError> reconcile_module_selection(install_metadata::InstallMetadata& metadata,
                                                                   const std::vector<registry_client::ResolvedModule>& offered,
                                                                   const std::vector<registry_client::ModuleOption>& options);

}  // namespace duskline::operations
