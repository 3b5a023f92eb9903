/*
 * Brings up an agent process wired to a registry double and builds the JSON documents a test feeds
 * in or compares with. The constructor works in a fixed order, as each step uses the one before:
 * catalogue, launcher, agent process, then a client made from the agent's port and token. Requests
 * go through that client, while installs and markers are passed as files under the test folder.
 */
#include "duskline/tests/support/catalogue_agent.hpp"

#include <stdexcept>
#include <thread>

namespace catalogue_agent {

namespace fs = std::filesystem;

json module(std::string_view id, std::string_view slug, bool required, std::optional<std::string_view> manifest) {
  json m = {{"module_id", id}, {"module_slug", slug}, {"name", slug}, {"description", "d"}, {"required", required}};
  // Without a manifest the key is left out rather than set to null, and manifest_state_of tests
  // for the key's presence.
  if (manifest) m["active_manifest_id"] = *manifest;
  return m;
}

json product(std::string_view id, std::string_view slug, json modules, std::string_view profile) {
  json summary = {{"id", id}, {"slug", slug}, {"name", slug}, {"description", "D"}, {"sort_order", 0}, {"product_profile", profile}};
  json info = {{"id", id}, {"slug", slug}, {"name", slug}, {"description", "D"}, {"product_profile", profile}};
  return {{"id", id}, {"summary", summary}, {"detail", {{"product", info}, {"modules", std::move(modules)}}}};
}

json manifest_state_of(const json& p) {
  json modules = json::array();
  for (const auto& m : p["detail"]["modules"]) {
    json entry = {{"module_id", m["module_id"]}, {"module_slug", m["module_slug"]}};
    if (m.contains("active_manifest_id")) entry["active_manifest_id"] = m["active_manifest_id"];
    modules.push_back(entry);
  }
  return {{"product_id", p["id"]}, {"modules", modules}};
}

Agent::Agent(const json& catalogue, std::vector<std::string> extra_env, bool hand_token) {
  registry_.catalogue(catalogue.dump());
  fs::create_directories(dir_ / "launcher");
  // The launcher must exist before the agent, which is given its pid. Members are destroyed in
  // reverse order, so the agent goes before the launcher and the folder.
  launcher_.emplace(dir_ / "launcher");
  agent_client::AgentOptions options;
  options.extra_env = {"DUSKLINE_REGISTRY_URL=" + registry_.base_url(), "HOME=" + (dir_ / "home").string()};
  options.extra_env.insert(options.extra_env.end(), extra_env.begin(), extra_env.end());
  agent_.emplace(dir_.path(), launcher_->pid(), options);
  const auto port = agent_->wait_ready();
  if (!port) throw std::runtime_error("the agent did not start: " + agent_->log());
  client_.emplace(*port, agent_->token());
  // send() uses client_, so this can only follow its creation. A failed start throws with the
  // agent's log, since a test has no other view of the cause.
  if (hand_token && send("POST", "/v1/auth", json{{"registry_token", kRegistryToken}}).status != 200)
    throw std::runtime_error("the agent refused the registry token: " + agent_->log());
}

agent_client::Response Agent::get(const std::string& target) const { return client_->request("GET", target); }

agent_client::Response Agent::send(const std::string& method, const std::string& target, const json& body) const {
  return client_->request(method, target, {{"Content-Type", "application/json"}}, body.dump());
}

// Takes text rather than json, so a test can send a body that does not parse, which send() cannot
// produce.
agent_client::Response Agent::client_request(const std::string& method, const std::string& target, const std::string& body) const {
  return client_->request(method, target, {{"Content-Type", "application/json"}}, body);
}

bool Agent::log_shows(std::string_view text) const {
  // 300 tries with 10 ms sleeps give about 3 s, plus the time spent rereading the log on each
  // pass.
  for (int i = 0; i < 300; ++i) {
    if (agent_->log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

fs::path Agent::data_root() const { return dir_ / "pd" / "ProjectOrvalinde"; }

void Agent::record_installs(const std::vector<fs::path>& roots) const {
  // Starting from an array makes an empty list of roots come out as [] and not null.
  json list = json::array();
  for (const auto& r : roots) list.push_back(r.string());
  testing_support::write_file(data_root() / "OrvalindeInstalls.json", list.dump());
}

void Agent::write_marker(const fs::path& root, const json& marker) {
  testing_support::write_file(root / "Orvalinde.ok", marker.dump(2));
}

std::string Agent::marker_text(const fs::path& root) { return testing_support::read_file(root / "Orvalinde.ok"); }

// The keys keep their insertion order, so the text is fixed and can be compared whole.
std::string refusal(std::string_view code, std::string_view detail) {
  return ordered_json{{"code", code}, {"detail", detail}}.dump();
}

}  // namespace catalogue_agent
