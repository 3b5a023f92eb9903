/*
 * Keeps an install's module list in step with a selection of ids. reconcile_module_selection works
 * out the selection from the active modules, the registry's offer and the required options, then
 * has reconcile_installed_modules rebuild the list from it. Modules that drop out stay listed as
 * CleanupPending with their manifest ids instead of vanishing. coarse_status stands apart and only
 * compares the active modules with the registry's manifest state. The changes are made in memory,
 * and saving the metadata is left to the caller.
 */
#include "duskline/operations/module_selection.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "runtime/log.hpp"

namespace duskline::operations {

namespace {

using install_metadata::InstalledModule;
using install_metadata::InstalledModuleState;

std::string id_list(const std::vector<Uuid>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i].to_string();
  }
  return out + "]";
}

}  // namespace

std::vector<Uuid> installed_module_ids(const std::vector<InstalledModule>& modules) {
  std::vector<Uuid> out;
  for (const auto& m : modules)
    if (m.state == InstalledModuleState::Active) out.push_back(m.module_id);
  return out;
}

std::vector<Uuid> merge_module_ids(const std::vector<Uuid>& first, const std::vector<Uuid>& second) {
  std::vector<Uuid> out;
  // An id is copied only when its insertion succeeds, that is, the first time it is seen: [a, b]
  // and [b, c, a] give [a, b, c].
  std::set<Uuid> seen;
  for (const auto* list : {&first, &second})
    for (const auto& id : *list)
      if (seen.insert(id).second) out.push_back(id);
  return out;
}

void reconcile_installed_modules(install_metadata::InstallMetadata& metadata, const std::vector<Uuid>& selection) {
  std::map<Uuid, std::optional<std::string>> manifest_of;
  for (const auto& m : metadata.modules) manifest_of[m.module_id] = m.manifest_id;
  std::vector<InstalledModule> rebuilt;
  std::set<Uuid> taken;
  for (const auto& id : selection) {
    auto it = manifest_of.find(id);
    // An id new to the list starts without a manifest id, so coarse_status reports OutOfDate once
    // the registry has an active manifest for it. A CleanupPending module that is selected again
    // becomes active with the manifest id it had.
    rebuilt.push_back({id, it == manifest_of.end() ? std::nullopt : it->second, InstalledModuleState::Active});
    taken.insert(id);
  }
  for (const auto& m : metadata.modules) {
    // The set rules out both selected ids and repeats. Modules [a, b, b, c] with the selection [c,
    // d] become c and d active, then a and b pending.
    if (!taken.insert(m.module_id).second) continue;
    rebuilt.push_back({m.module_id, manifest_of[m.module_id], InstalledModuleState::CleanupPending});
  }
  metadata.modules = std::move(rebuilt);
}

patch_state::ProductStatus coarse_status(const std::vector<InstalledModule>& modules,
                                         const std::optional<registry_client::ProductManifestState>& state) {
  using patch_state::ProductStatus;
  if (!state) return ProductStatus::OutOfDate;
  std::map<Uuid, std::optional<std::string>> active;
  for (const auto& m : state->modules) active[m.module_id] = m.active_manifest_id;
  for (const auto& m : modules) {
    // A module waiting for clean-up is no longer part of the selection, so its old manifest must
    // not make the install look out of date.
    if (m.state == InstalledModuleState::CleanupPending) continue;
    auto it = active.find(m.module_id);
    if (it == active.end()) {
      if (m.manifest_id) return ProductStatus::OutOfDate;
    } else if (it->second != m.manifest_id) {
      return ProductStatus::OutOfDate;
    }
  }
  return ProductStatus::UpToDate;
}

std::expected<void, errors::CodedError> reconcile_module_selection(install_metadata::InstallMetadata& metadata,
                                                                   const std::vector<registry_client::ResolvedModule>& offered,
                                                                   const std::vector<registry_client::ModuleOption>& options) {
  // This check comes before any change, because an empty offer would otherwise send every module
  // to clean-up.
  if (offered.empty())
    return std::unexpected(errors::CodedError{errors::ErrorCode::NoModulesSelected,
                                              "no available modules for product " + metadata.product_slug, std::nullopt});
  std::set<Uuid> offered_ids;
  for (const auto& m : offered) offered_ids.insert(m.module_id);
  const std::vector<Uuid> previous = installed_module_ids(metadata.modules);
  std::vector<Uuid> kept, required;
  for (const auto& id : previous)
    if (offered_ids.contains(id)) kept.push_back(id);
  for (const auto& option : options)
    if (option.required && offered_ids.contains(option.module_id)) required.push_back(option.module_id);
  // Kept ids come first, so their order survives. With [a, b] active, b and c offered and c
  // required, the selection is [b, c] and a goes to clean-up.
  const std::vector<Uuid> selected = merge_module_ids(kept, required);
  // The comparison decides only the logging and is sensitive to order and repeats; the list is
  // rebuilt either way.
  if (selected != previous) {
    runtime::log::info("duskline::operations::resolve", "reconciled installed modules with registry selection",
                       {runtime::log::field("product_id", metadata.product_id.to_string()),
                        runtime::log::field("previous_module_ids", id_list(previous)),
                        runtime::log::field("selected_module_ids", id_list(selected))});
  }
  reconcile_installed_modules(metadata, selected);
  return {};
}

}  // namespace duskline::operations
