/*
 * Runs the built agent as a separate process and talks to it over HTTP. A Workspace puts the
 * signing key, releases and install records on disk; an Agent then starts the process with
 * environment variables that point into that folder, and signs in. The Workspace therefore has to
 * come first and outlive the Agent. Setup failures throw, while the request helpers hand back
 * whatever status the agent answered.
 */
#include "duskline/tests/support/agent_routes.hpp"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "duskline/state/installs_file.hpp"
#include "testing/support/command.hpp"

namespace agent_routes {

namespace fs = std::filesystem;
using testing_support::run_command;

Workspace::Workspace() {
  const auto key = dir_ / "key.pem";
  // The public half is derived from the private key file, so the second command runs only if the
  // first succeeded.
  if (run_command({"openssl", "genrsa", "-out", key.string(), "2048"}).exit_code != 0 ||
      run_command({"openssl", "rsa", "-in", key.string(), "-RSAPublicKey_out", "-outform", "DER", "-out", (dir_ / "pub.der").string()})
              .exit_code != 0)
    throw std::runtime_error("openssl could not make the signing key");
  fs::create_directories(dir_ / "launcher");
}

// Signs with the workspace's own key, whose public half each Agent is given. The size limits are
// the same for each release, so chunking_version is the only chunking setting a caller can vary.
std::string Workspace::build_release(const fs::path& source, const fs::path& content, int chunking_version) const {
  const auto built = run_command({testing_support::built_program("release_builder"), source.string(), "--out", content.string(), "--key",
                                  (dir_ / "key.pem").string(), "--version", std::to_string(chunking_version), "--min", "4096", "--avg",
                                  "16384", "--max", "65536"});
  if (built.exit_code != 0) throw std::runtime_error("release_builder failed: " + built.err);
  // The builder's output starts with the manifest id; what follows those 16 characters is dropped.
  return built.out.substr(0, 16);
}

void Workspace::install(const std::string& product, const std::string& slug, const std::string& module, const fs::path& root) {
  duskline::install_metadata::InstallMetadata m;
  m.product_id = runtime::Uuid::parse(product).value();
  m.product_slug = slug;
  m.modules = {{runtime::Uuid::parse(module).value(), std::nullopt, duskline::install_metadata::InstalledModuleState::Active}};
  patch_road::write_install(data_root(), root, m);
  roots_.push_back(root.string());
  // The file is rewritten whole from roots_, so after installs at A and then B it is written from
  // both. Roots put there by anything other than this Workspace are lost.
  testing_support::write_file(duskline::state::installs_file_path(data_root()), duskline::state::serialize_installs(roots_).value());
}

// The text file is the same in each call, so two releases made with another size or fill differ
// only in b.bin.
void write_game(const fs::path& source, std::size_t size, char fill) {
  testing_support::write_file(source / "Game" / "a.txt", "a small game\n");
  testing_support::write_file(source / "Game" / "Data" / "b.bin", std::string(size, fill));
}

// The comparison goes one way: extra files below actual go unnoticed, and an expected folder
// without files matches anything.
bool same_files(const fs::path& expected, const fs::path& actual) {
  for (const auto& entry : fs::recursive_directory_iterator(expected)) {
    if (!entry.is_regular_file()) continue;
    const auto there = actual / fs::relative(entry.path(), expected);
    if (!fs::is_regular_file(there) || testing_support::read_file(there) != testing_support::read_file(entry.path())) return false;
  }
  return true;
}

// The launcher starts first because the agent is given its pid. The sign-in comes last, once the
// port is known, so a constructed Agent already holds the registry token. Members are destroyed in
// reverse order, so the launcher outlives the agent process.
Agent::Agent(const Workspace& workspace, const std::string& registry_url, std::vector<std::string> extra_env) {
  launcher_.emplace(workspace / "launcher");
  agent_client::AgentOptions options;
  options.extra_env = {"DUSKLINE_REGISTRY_URL=" + registry_url, "DUSKLINE_MANIFEST_PUBLIC_KEY=" + (workspace / "pub.der").string(),
                       "HOME=" + (workspace / "home").string()};
  options.extra_env.insert(options.extra_env.end(), extra_env.begin(), extra_env.end());
  // A restarted agent must not be taken for ready by its predecessor's file.
  fs::remove(workspace / "u.json");
  agent_.emplace(workspace.dir(), launcher_->pid(), options);
  const auto port = agent_->wait_ready();
  if (!port) throw std::runtime_error("the agent did not start: " + agent_->log());
  client_.emplace(*port, agent_->token());
  const auto auth = client_->request("POST", "/v1/auth", {{"Content-Type", "application/json"}}, R"({"registry_token":"tok"})");
  if (auth.status != 200) throw std::runtime_error("POST /v1/auth answered " + std::to_string(auth.status));
}

agent_client::Response Agent::put_patch(const std::string& product, agent_client::Headers headers, const std::string& body) const {
  return client_->request("PUT", "/v1/patch/" + product, std::move(headers), body);
}
agent_client::Response Agent::delete_patch(const std::string& product) const {
  return client_->request("DELETE", "/v1/patch/" + product);
}
agent_client::Response Agent::state(const std::string& product) const {
  return client_->request("GET", "/v1/patch/" + product + "/state");
}
json Agent::state_json(const std::string& product) const {
  const auto r = state(product);
  // Another status becomes a small document such as {"http_status": 404}. It has no "state" key,
  // so a wait for a status simply polls on.
  return r.status == 200 ? json::parse(r.body) : json{{"http_status", r.status}};
}
agent_client::Response Agent::check(const std::string& product) const {
  return client_->request("POST", "/v1/check", {{"Content-Type", "application/json"}}, json{{"product_id", product}}.dump());
}

// The document is tested before the clock, so one that satisfies done is returned even past the
// deadline. On a timeout the last document comes back without an error, and the caller has to
// check it.
json Agent::wait_state(const std::string& product, const std::function<bool(const json&)>& done) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto s = state_json(product);
    if (done(s) || std::chrono::steady_clock::now() > deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace agent_routes
