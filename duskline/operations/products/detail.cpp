/*
 * Answers the detail request for one product as JSON text. get_product fetches the registry's
 * detail, then the recorded install, and hands both to detail_json, which does no I/O and can be
 * called with plain values. The registry's module list drives the answer: each of its modules is
 * looked up in the marker, so a marker module the registry no longer lists gets no entry under
 * "modules", though its id can still stand in "selected_module_ids".
 */
#include "duskline/operations/products/detail.hpp"

#include <set>
#include <unordered_map>

#include "duskline/operations/products/uuid_hash.hpp"

#include "duskline/operations/module_selection.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "runtime/json/codec.hpp"

namespace duskline::operations::products {
namespace {

using runtime::json::Ordered;
using runtime::json::to_json;

// The registry's sizes are signed; the answer's are unsigned. A negative
// size is no size at all: it is answered as unknown (null), as when the
// registry gives none.
Ordered size_json(const std::optional<std::int64_t>& size) {
  // The sign is tested before the cast, as -1 would otherwise be answered as 18446744073709551615.
  // Zero is a real size and stays 0.
  if (!size || *size < 0) return nullptr;
  return static_cast<std::uint64_t>(*size);
}

// The order of the pairs here is the order of the keys in the answer. An absent optional is
// written as null, so every module entry has the same keys.
Ordered module_entry(const registry_client::ModuleOption& m, bool selected, const std::optional<std::string>& installed) {
  return Ordered{{"module_id", to_json(m.module_id)},
                 {"name", m.name},
                 {"description", m.description},
                 {"module_slug", m.module_slug},
                 {"sort_order", m.sort_order},
                 {"required", m.required},
                 {"background", m.background},
                 {"selected", selected},
                 {"active_manifest_id", to_json(m.active_manifest_id)},
                 {"build_info", to_json(m.build_info)},
                 {"installed_manifest_id", to_json(installed)},
                 {"group_id", to_json(m.group_id)},
                 {"access_mode", m.access_mode},
                 {"module_type", m.module_type},
                 {"image_url", to_json(m.image_url)},
                 {"required_role", to_json(m.required_role)},
                 {"platforms", to_json(m.platforms)},
                 {"relations", to_json(m.relations)},
                 {"download_size_compressed", size_json(m.download_size_compressed)},
                 {"download_size_uncompressed", size_json(m.download_size_uncompressed)}};
}

}  // namespace

patch_state::ProductStatus detail_status(const std::vector<install_metadata::InstalledModule>& installed,
                                         const std::vector<registry_client::ModuleOption>& modules) {
  registry_client::ProductManifestState as_state;
  // Copies the detail's modules into the shape of a manifest state so that coarse_status can judge
  // them; the detail's status then follows the same rules as the product list's.
  for (const auto& m : modules) as_state.modules.push_back({m.module_id, m.module_slug, m.active_manifest_id, m.background});
  return coarse_status(installed, as_state);
}

std::string detail_json(const registry_client::ProductDetail& detail, const std::optional<state::InstallLocation>& install) {
  std::unordered_map<runtime::Uuid, std::optional<std::string>, UuidHash> installed_manifests;
  std::vector<runtime::Uuid> selection;
  if (install) {
    // Takes modules in every state, so a module outside the selection can still show an installed
    // manifest id. If the marker names a module twice, the later entry wins.
    for (const auto& m : install->metadata.modules) installed_manifests.insert_or_assign(m.module_id, m.manifest_id);
    selection = installed_module_ids(install->metadata.modules);
  }
  // The vector keeps the marker's order for the answer, the set serves the lookup for each module
  // below. Both stay empty without an install.
  const std::set<runtime::Uuid> selected(selection.begin(), selection.end());

  Ordered out = Ordered::object();
  out["product"] = to_json(detail.product);
  // Without an install nothing is compared: the status is NotInstalled outright, not the result
  // for an empty module list, which would be up to date.
  out["status"] = patch_state::status_json_name(install ? detail_status(install->metadata.modules, detail.modules)
                                                        : patch_state::ProductStatus::NotInstalled);
  if (install) out["install_root"] = install->install_root;
  out["selected_module_ids"] = to_json(selection);
  out["launch_args"] = to_json(detail.launch_args);
  out["config_defaults"] = to_json(detail.config_defaults);
  Ordered modules = Ordered::array();
  for (const auto& m : detail.modules) {
    auto it = installed_manifests.find(m.module_id);
    // Null covers two cases: the marker lacks the module, or it lists the module without a
    // manifest id.
    modules.push_back(module_entry(m, selected.contains(m.module_id), it == installed_manifests.end() ? std::nullopt : it->second));
  }
  out["modules"] = std::move(modules);
  out["module_groups"] = to_json(detail.module_groups);
  // Registry and folder texts are not checked for UTF-8 here: what cannot be written is replaced.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

boost::asio::awaitable<errors::AgentResult<std::string>> get_product(OperationContext context, runtime::Uuid product_id,
                                                                     runtime::CancellationToken token) {
  const auto& state = *context.state;
  // The registry comes first, so when both reads would fail the caller sees the registry's error.
  // Only this one gets added context.
  auto detail = co_await registry_client::cached_get_product(state.registry, *context.pool, product_id, false, token);
  if (!detail) co_return std::unexpected(std::move(detail.error()).with_context("fetching product detail from registry"));
  auto install = co_await state::load_install_metadata(context.installs(), state.data_root, product_id);
  if (!install) co_return std::unexpected(std::move(install.error()));
  // An empty install is not a failure: it passes through as nullopt and the product is answered as
  // not installed.
  co_return detail_json(*detail, *install);
}

}  // namespace duskline::operations::products
