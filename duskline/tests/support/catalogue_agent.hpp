#pragma once
// The built agent against the registry double in catalogue mode, for the
// process tests of the product routes: a test folder of its own, the agent
// holding a registry token, helpers that record installs the way the agent
// finds them (the installs file at the data root, a marker per root) and
// that build the registry's documents.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/agent_client/agent_client.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/temp_dir.hpp"

namespace catalogue_agent {

using nlohmann::json;
using nlohmann::ordered_json;

inline constexpr std::string_view kRegistryToken = "reg-tok-5c4d";

// A registry module record; `manifest` is its active manifest id.
json module(std::string_view id, std::string_view slug, bool required = false,
            std::optional<std::string_view> manifest = std::nullopt);
// {"id","summary","detail"} of a catalogue product.
json product(std::string_view id, std::string_view slug, json modules, std::string_view profile = "Live");
// The manifest state a product's detail implies.
json manifest_state_of(const json& product);

class Agent {
 public:
  // Starts the agent on `catalogue` with extra environment entries and,
  // unless told not to, hands it the registry token.
  explicit Agent(const json& catalogue, std::vector<std::string> extra_env = {}, bool hand_token = true);

  agent_client::Response get(const std::string& target) const;
  agent_client::Response send(const std::string& method, const std::string& target, const json& body) const;
  // A JSON body sent exactly as given.
  agent_client::Response client_request(const std::string& method, const std::string& target, const std::string& body) const;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data_root() const;
  // Writes the installs file listing `roots`.
  void record_installs(const std::vector<std::filesystem::path>& roots) const;
  // Writes `<root>/Orvalinde.ok` holding `marker`.
  static void write_marker(const std::filesystem::path& root, const json& marker);
  static std::string marker_text(const std::filesystem::path& root);

  const registry_double::RegistryDouble& registry() const { return registry_; }
  std::string log() const { return agent_->log(); }
  // Whether the log shows `text` within a few seconds (its writer runs on
  // a thread of its own).
  bool log_shows(std::string_view text) const;

 private:
  testing_support::TempDir dir_;
  registry_double::RegistryDouble registry_{dir_.path()};
  std::optional<agent_client::StandInLauncher> launcher_;
  std::optional<agent_client::AgentProcess> agent_;
  std::optional<agent_client::ApiClient> client_;
};

// A coded error answer's body.
std::string refusal(std::string_view code, std::string_view detail);

}  // namespace catalogue_agent
