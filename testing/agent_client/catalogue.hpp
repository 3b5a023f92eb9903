#pragma once
// The registry double's catalogue (see registry_double.py) for one product
// with one module on one release: summary, detail (with the game's entry
// point and launch arguments), the resolve answer naming the release and
// the endpoint base URL it is served from, and the manifest state naming
// the same release. For the end-to-end tests and benchmarks of the agent.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_client {

struct CatalogueProduct {
  std::string id;
  std::string slug = "sample";
  std::string module_id;
  std::string module_slug = "game";
  bool module_required = true;
  // When set, a second module the detail offers (slug "extras", not
  // required), with no release of its own.
  std::string optional_module_id;
  std::string entry_point;  // install-relative, "/" separated
  std::vector<std::string> launch_args;
};

nlohmann::json one_release_catalogue(const CatalogueProduct& product, const std::string& manifest_id, const std::string& base_url);

}  // namespace agent_client
