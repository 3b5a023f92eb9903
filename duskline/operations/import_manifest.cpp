/*
 * Turns a resolve answer into import sources in three passes: import_order fixes the module
 * sequence, the endpoint groups get their indexes, and each module is then checked and joined to
 * its group by id. The index map must be complete before the module loop, which looks the groups
 * up in it. The first error ends the call and drops what was gathered so far.
 */
#include "duskline/operations/import_manifest.hpp"

#include <map>
#include <set>
#include <unordered_map>

#include "duskline/background_download/store.hpp"
#include "duskline/errors/coded_error.hpp"
#include "platform/process_text.hpp"
#include "runtime/log.hpp"

namespace duskline::operations {

using errors::AgentError;
using errors::CodedError;
using errors::ErrorCode;
using registry_client::ResolvedModule;
using runtime::Uuid;

namespace {

AgentError manifest_invalid(std::string message) {
  return CodedError{ErrorCode::ManifestInvalid, std::move(message), std::nullopt}.into_error();
}

// The modules to import: the preferred ids the answer knows, each once, then
// every other module of the answer in its order.
std::vector<const ResolvedModule*> import_order(const std::vector<ResolvedModule>& modules,
                                                const std::vector<Uuid>& preferred) {
  // Holds pointers into modules, as the returned list does, so both are good only while the
  // resolve answer lives unchanged.
  std::map<Uuid, const ResolvedModule*> by_id;
  for (const auto& m : modules) by_id[m.module_id] = &m;  // a later entry replaces an earlier one
  std::vector<const ResolvedModule*> ordered;
  std::set<Uuid> taken;
  if (!preferred.empty() && !by_id.empty()) {
    for (const auto& id : preferred) {
      auto found = by_id.find(id);
      // insert reports false for an id already taken, so a preferred id given twice adds its
      // module once.
      if (found != by_id.end() && taken.insert(id).second) ordered.push_back(found->second);
    }
  }
  // Meets the first entry of a repeated id where by_id holds the last: for A1, B, A2 the order is
  // A2, B when A is preferred and A1, B when nothing is.
  for (const auto& m : modules)
    if (taken.insert(m.module_id).second) ordered.push_back(&m);
  return ordered;
}

}  // namespace

errors::AgentResult<ImportedManifests> import_manifests(const std::filesystem::path& data_root,
                                                        const registry_client::ResolveResponse& resolution,
                                                        const std::vector<Uuid>& preferred_module_ids) {
  const auto ordered = import_order(resolution.modules, preferred_module_ids);

  if (resolution.endpoint_groups.empty()) return std::unexpected(manifest_invalid("resolve response missing endpoint groups"));
  ImportedManifests out;
  std::map<Uuid, std::uint16_t> group_index;
  std::uint32_t counter = 0;
  for (const auto& group : resolution.endpoint_groups) {
    // The counter is wider than the index so that it can reach 65536: indexes 0 to 65535 are all
    // usable, and the next group fails here instead of wrapping to 0.
    if (counter == 65536) return std::unexpected(AgentError::message("endpoint group index overflow"));
    const auto index = static_cast<std::uint16_t>(counter++);
    group_index[group.endpoint_group_id] = index;  // a repeated id takes the later index
    // Each group keeps its own index here, so with ids G, H, G the URLs of index 0 stay although G
    // now maps to 2.
    out.endpoint_groups[index] = group.base_urls;
  }

  for (const ResolvedModule* m : ordered) {
    auto path = background_download::store::cached_manifest_path(data_root, resolution.product_slug, m->module_slug);
    if (!path) return std::unexpected(std::move(path.error()));
    std::string cache_path = platform::utf8_lossy(path->string());
    const auto module_id = m->module_id.to_string();

    std::optional<std::uint64_t> manifest_id;
    if (m->manifest_id) manifest_id = background_download::store::parse_hex_u64(*m->manifest_id);
    if (!manifest_id) {
      runtime::log::error(kImportManifestTarget, "resolve module missing or invalid manifest id",
                          {runtime::log::field("error_code", std::string_view("manifest_invalid")),
                           runtime::log::field("product_slug", resolution.product_slug),
                           runtime::log::field("module_id", module_id),
                           runtime::log::field("module_slug", m->module_slug),
                           runtime::log::field("manifest_id", m->manifest_id.value_or(""))});
      return std::unexpected(manifest_invalid("module " + module_id + " missing manifest id"));
    }
    if (!m->endpoint_group_id) return std::unexpected(manifest_invalid("module " + module_id + " missing endpoint group id"));
    auto group = group_index.find(*m->endpoint_group_id);
    if (group == group_index.end())
      return std::unexpected(manifest_invalid("module " + module_id + " endpoint group " + m->endpoint_group_id->to_string() +
                                              " missing from resolve response"));
    // Copies cache_path, which the next line moves from; swapping the two would give the source a
    // moved-from string.
    out.sources.push_back({cache_path, *manifest_id, group->second});
    out.modules.push_back({m->module_slug, std::move(cache_path), m->module_id, *manifest_id, group->second});
  }
  return out;
}

}  // namespace duskline::operations
