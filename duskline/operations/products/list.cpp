/*
 * Lists the registry's products with the state of their local installs. list works in passes: the
 * catalogue, the markers below the recorded roots, the manifest states of the products that need
 * them, and last one entry per catalogue product joined by product id. The catalogue decides the
 * content and order, so an install of a product it lacks is not listed. The answer's status and
 * completeness come from the marker and the registry alone; list_json only writes the finished
 * entries.
 */
#include "duskline/operations/products/list.hpp"

#include <unordered_map>

#include "duskline/operations/products/uuid_hash.hpp"

#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/operations/module_selection.hpp"
#include "duskline/registry_client/agent_error_bridge.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/registry_client/token_gate.hpp"
#include "platform/paths/path_text.hpp"
#include "runtime/json/codec.hpp"

namespace duskline::operations::products {
namespace {

using registry_client::ProductManifestModule;
using ModuleList = std::vector<ProductManifestModule>;

struct Installed {
  std::string root;
  install_metadata::InstallMetadata metadata;
};

// Absent, empty and whitespace-only ids all count as no id, so "  " in a marker does not pass for
// an installed manifest.
bool blank(const std::optional<std::string>& text) { return !text || platform::paths::trim_unicode(*text).empty(); }

}  // namespace

// Asks whether each active module has a manifest id where one is expected; it does not compare
// ids, so an outdated install can be complete. Take active A with "m1" and active B with no id:
// the result is true if the registry names no manifest for B, but false if it names "m2", does not
// list B, or could not be asked.
bool install_complete(const std::vector<install_metadata::InstalledModule>& modules,
                      const std::optional<ModuleList>& manifest_state) {
  // Module id -> whether the registry names an active manifest for it.
  std::unordered_map<runtime::Uuid, bool, UuidHash> registry_has_manifest;
  // Without a manifest state the map stays empty, so no module is excused below and every active
  // one needs an id.
  if (manifest_state)
    for (const auto& m : *manifest_state) registry_has_manifest.insert_or_assign(m.module_id, !blank(m.active_manifest_id));
  bool any_active = false;
  for (const auto& m : modules) {
    if (m.state != install_metadata::InstalledModuleState::Active) continue;
    any_active = true;
    // Only a module the registry lists without a manifest is excused; one it does not list falls
    // through to the id check.
    if (auto it = registry_has_manifest.find(m.module_id); it != registry_has_manifest.end() && !it->second) continue;
    if (blank(m.manifest_id)) return false;
  }
  // False for an empty marker and for one whose modules are all inactive, since then nothing was
  // there to be complete.
  return any_active;
}

std::string list_json(const std::vector<ProductListEntry>& entries) {
  runtime::json::Ordered out = runtime::json::Ordered::array();
  for (const auto& e : entries) {
    const auto& s = e.summary;
    out.push_back({{"id", runtime::json::to_json(s.id)},
                   {"slug", s.slug},
                   {"name", s.name},
                   {"description", s.description},
                   {"sort_order", s.sort_order},
                   {"icon_url", runtime::json::to_json(s.icon_url)},
                   {"required_role", runtime::json::to_json(s.required_role)},
                   {"product_profile", runtime::json::to_json(s.product_profile)},
                   {"locked", s.locked},
                   {"status", patch_state::status_json_name(e.status)},
                   {"install_complete", e.install_complete}});
  }
  // Registry texts are not checked for UTF-8 here: what cannot be written is replaced.
  return out.dump(-1, ' ', false, runtime::json::Ordered::error_handler_t::replace);
}

boost::asio::awaitable<errors::AgentResult<std::vector<ProductListEntry>>> list(OperationContext context,
                                                                                runtime::CancellationToken token) {
  const auto& state = *context.state;
  constexpr std::string_view kFetching = "fetching product list from registry";
  // Stands before the cached read, so a call without a usable token ends here and does not go on
  // to the catalogue. Both failures carry the same context text.
  if (auto gate = registry_client::current_registry_token(*state.registry); !gate)
    co_return std::unexpected(registry_client::to_agent_error(gate.error()).with_context(std::string(kFetching)));
  auto catalogue = co_await registry_client::cached_list_products(state.registry, *context.pool, token);
  if (!catalogue) co_return std::unexpected(std::move(catalogue.error()).with_context(std::string(kFetching)));

  auto roots = co_await state::load_installs(context.installs(), state::installs_file_path(state.data_root));
  if (!roots) co_return std::unexpected(std::move(roots.error()));
  std::unordered_map<runtime::Uuid, Installed, UuidHash> installed;
  for (const auto& root : *roots) {
    auto marker = co_await install_metadata::load_install_metadata_file(context.files(), install_metadata::marker_path(root));
    // A marker that fails to load fails the whole list, whereas a root with no marker is merely
    // passed over.
    if (!marker) co_return std::unexpected(std::move(marker.error()));
    if (!*marker) continue;
    // The id is copied out first because the next line moves the marker's content, and arguments
    // have no fixed order of evaluation. When two roots carry the same product, the later root
    // wins.
    const auto id = (*marker)->product_id;
    installed.insert_or_assign(id, Installed{root, std::move(**marker)});
  }

  std::unordered_map<runtime::Uuid, registry_client::ProductManifestState, UuidHash> manifest_states;
  for (const auto& product : *catalogue) {
    // Only unlocked products with an install need a manifest state, so the others cost no registry
    // read. The reads run one after another.
    if (product.locked || !installed.contains(product.id)) continue;
    auto fetched = co_await registry_client::cached_get_product_manifest_state(state.registry, *context.pool, product.id, false, token);
    // A failed read is tolerated: the product stays in the list and is judged without a manifest
    // state, just as a locked one is.
    if (fetched) manifest_states.insert_or_assign(product.id, std::move(*fetched));
  }

  std::vector<ProductListEntry> entries;
  entries.reserve(catalogue->size());
  for (const auto& product : *catalogue) {
    // The values for a product without an install; the block below replaces them when a marker was
    // found.
    ProductListEntry entry{product, patch_state::ProductStatus::NotInstalled, false};
    if (auto it = installed.find(product.id); it != installed.end()) {
      const auto& modules = it->second.metadata.modules;
      std::optional<registry_client::ProductManifestState> manifest_state;
      if (auto ms = manifest_states.find(product.id); ms != manifest_states.end()) manifest_state = ms->second;
      entry.status = coarse_status(modules, manifest_state);
      // Uses the same manifest state as the status above, so both describe one view of the
      // registry. Nullopt is passed on as such because an empty list would claim that the registry
      // had answered.
      entry.install_complete =
          install_complete(modules, manifest_state ? std::optional<ModuleList>(manifest_state->modules) : std::nullopt);
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

}  // namespace duskline::operations::products
