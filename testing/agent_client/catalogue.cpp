/*
 * Builds one product's catalogue by writing the shared pieces (product info, module entry) once
 * and copying them into each section that repeats them, so the ids in the summary, detail, resolve
 * and manifest state sections agree. Nothing is checked: the caller's strings go in as given.
 */
#include "testing/agent_client/catalogue.hpp"

namespace agent_client {

using nlohmann::json;

nlohmann::json one_release_catalogue(const CatalogueProduct& p, const std::string& manifest_id, const std::string& base_url) {
  // One id ties the resolved module to the endpoint group that carries the base URL, so both uses
  // must stay equal.
  constexpr const char* group = "99999999-0000-4000-8000-000000000000";
  const json info = {{"id", p.id},       {"slug", p.slug}, {"name", p.slug}, {"description", "A sample game"}, {"product_profile", "Live"},
                     {"entry_point", p.entry_point}};
  json summary = info;
  summary["sort_order"] = 0;
  const json entry = {{"module_id", p.module_id}, {"module_slug", p.module_slug}, {"background", false}};
  json offered = entry;
  offered.update({{"name", p.module_slug}, {"description", "The game"}, {"required", p.module_required}});
  json modules = json::array({offered});
  // The second module goes into the detail alone; resolve and manifest_state still list just the
  // first, which is what leaves it without a release.
  if (!p.optional_module_id.empty())
    modules.push_back({{"module_id", p.optional_module_id}, {"module_slug", "extras"}, {"background", false}, {"name", "extras"},
                       {"description", "Optional content"}, {"required", false}});
  json resolved = entry;
  resolved.update({{"endpoint_group_id", group}, {"manifest_id", manifest_id}});
  json state = entry;
  state["active_manifest_id"] = manifest_id;
  const json product = {
      {"id", p.id},
      {"summary", summary},
      {"detail", {{"product", info}, {"launch_args", p.launch_args}, {"modules", modules}}},
      {"resolve",
       {{"product_id", p.id},
        {"product_slug", p.slug},
        {"product_profile", "Live"},
        {"modules", json::array({resolved})},
        {"endpoint_groups", json::array({{{"endpoint_group_id", group}, {"base_urls", json::array({base_url})}}})}}},
      {"manifest_state", {{"product_id", p.id}, {"modules", json::array({state})}}}};
  return {{"products", json::array({product})}};
}

}  // namespace agent_client
