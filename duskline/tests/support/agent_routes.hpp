#pragma once
// The built agent driven only through its API, for the route tests: a
// signing key, releases made with release_builder from folders the test
// writes, nginx serving them, the registry double's catalogue, installs
// written the way the agent keeps them, and the agent process with a client.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "duskline/tests/support/patch_road.hpp"
#include "testing/agent_client/agent_client.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/temp_dir.hpp"

namespace agent_routes {

using nlohmann::json;

// A temporary folder with a key pair ("key.pem", "pub.der").
class Workspace {
 public:
  Workspace();
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  // Builds a release of `source` into `content` (manifests/, bundles/);
  // returns its manifest id (16 upper-case hex digits).
  // `chunking_version` (1-4) is the chunker's scheme, not a release number:
  // releases meant as an update of one another share it.
  std::string build_release(const std::filesystem::path& source, const std::filesystem::path& content, int chunking_version) const;
  std::filesystem::path data_root() const { return dir_ / "pd" / "ProjectOrvalinde"; }
  // Writes an install marker of `product` (slug, one module, no manifest
  // id) at `root` and adds the root to the installs file.
  void install(const std::string& product, const std::string& slug, const std::string& module, const std::filesystem::path& root);

 private:
  testing_support::TempDir dir_{"orv-agent-routes"};
  std::vector<std::string> roots_;
};

// Two files of a small game, the second `size` bytes of `fill`.
void write_game(const std::filesystem::path& source, std::size_t size, char fill);
// True when every file below `expected` is at the same place below `actual`
// with the same bytes.
bool same_files(const std::filesystem::path& expected, const std::filesystem::path& actual);

// The agent as a process with a client, its registry token set.
class Agent {
 public:
  Agent(const Workspace& workspace, const std::string& registry_url, std::vector<std::string> extra_env = {});
  Agent(const Workspace& workspace, const registry_double::RegistryDouble& registry, std::vector<std::string> extra_env = {})
      : Agent(workspace, registry.base_url(), std::move(extra_env)) {}
  const agent_client::ApiClient& client() const { return *client_; }
  agent_client::AgentProcess& process() { return *agent_; }

  agent_client::Response put_patch(const std::string& product, agent_client::Headers headers = {}, const std::string& body = {}) const;
  agent_client::Response delete_patch(const std::string& product) const;
  agent_client::Response state(const std::string& product) const;
  json state_json(const std::string& product) const;
  agent_client::Response check(const std::string& product) const;
  // Polls the state route until `done` holds for its document (60 s);
  // the last document read.
  json wait_state(const std::string& product, const std::function<bool(const json&)>& done) const;

 private:
  std::optional<agent_client::StandInLauncher> launcher_;
  std::optional<agent_client::AgentProcess> agent_;
  std::optional<agent_client::ApiClient> client_;
};

inline bool has_status(const json& state, std::string_view status) { return state.value("state", "") == status; }
// Out of date and nothing more but, perhaps, the download estimate: it is
// worked out beside the requests and may already be in on a loaded machine.
inline bool out_of_date_at_most_estimated(const json& state) {
  return has_status(state, "out_of_date") && state.size() == (state.contains("download_estimate") ? 2u : 1u);
}

}  // namespace agent_routes
