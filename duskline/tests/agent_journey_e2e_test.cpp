// The whole agent as the launcher runs it, driven only through its API and
// the product-state socket: the built agent beside a stand-in launcher,
// the registry double's catalogue and nginx serving two releases of the
// sample game (each holding the stand-in program as the game), through
// install, pause and resume, update, check and repair, a restart, a game
// launch, the failures with their codes and a clean stop. One agent data
// folder for the whole run; each step looks at answers, frames, files on
// disk and what the doubles served.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/tests/support/agent_routes.hpp"
#include "testing/agent_client/agent_api.hpp"
#include "testing/agent_client/catalogue.hpp"
#include "testing/log_collector/log_collector.hpp"
#include "testing/support/command.hpp"

namespace agent_journey_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using agent_client::AgentApi;
using agent_client::Response;

const std::string kProduct = "5a3e1c20-7b4d-4e8f-9a61-2c0d8e4b7f13";
const std::string kModule = "c41d9e02-35a7-4b6c-8f10-9e2a7d5b3c64";
const std::string kExtras = "c41d9e02-35a7-4b6c-8f10-9e2a7d5b3c65";
const std::string kOther = "77777777-1111-4222-8333-444444444444";
const std::string kRunToken = "run-tok-6d2e91";
const std::vector<std::string> kRegistryTokens = {"reg-tok-a1", "reg-tok-b2", "reg-tok-c3", "reg-tok-d4"};

json body(const Response& r) { return json::parse(r.body, nullptr, false); }

std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Every file of `release` is in `install` with the same bytes, and the
// install holds nothing else but the agent's marker and what `kept` names.
::testing::AssertionResult same_tree(const fs::path& release, const fs::path& install, const std::vector<std::string>& kept = {}) {
  if (!agent_routes::same_files(release, install)) return ::testing::AssertionFailure() << "a file differs from " << release;
  for (const auto& e : fs::recursive_directory_iterator(install)) {
    if (!e.is_regular_file()) continue;
    const auto rel = fs::relative(e.path(), install).generic_string();
    if (rel == "Orvalinde.ok" || std::find(kept.begin(), kept.end(), rel) != kept.end()) continue;
    if (!fs::exists(release / rel)) return ::testing::AssertionFailure() << "extra file " << rel;
  }
  return ::testing::AssertionSuccess();
}

// The frames of one state socket, read as the test waits for them.
class Frames {
 public:
  explicit Frames(const AgentApi& api, const std::string& product) : socket_(api.follow(product)) {}
  bool open() const { return socket_->handshake().status == 101; }
  // The first frame from now on for which `done` holds (60 s at most);
  // null when none came.
  json until(const std::function<bool(const json&)>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto text = socket_->next_text(1s);
      if (!text) {
        if (socket_->peer_closed()) break;
        continue;
      }
      seen_.push_back(json::parse(*text));
      if (done(seen_.back())) return seen_.back();
    }
    return nullptr;
  }
  json until_state(const std::string& state) {
    return until([&](const json& f) { return f.value("state", "") == state; });
  }
  const std::vector<json>& seen() const { return seen_; }
  void forget() { seen_.clear(); }

 private:
  std::unique_ptr<agent_client::SocketFollower> socket_;
  std::vector<json> seen_;
};

std::uint64_t downloaded(const json& frame) {
  return frame.contains("progress") ? frame["progress"].value("total_bytes_downloaded", std::uint64_t{0}) : 0;
}

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto made = testing_support::run_command({"/usr/bin/python3", std::string(ORV_SOURCE_DIR) + "/testing/sample_game/make_sample.py",
                                                    (ws_ / "sample").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const char* v : {"v1", "v2"}) {
      fs::copy_file(testing_support::built_program("stand_in_program"), ws_ / "sample" / v / "Game/Binaries/OrvalindeGame");
      // One chunking scheme for both: a release chunked otherwise would be a
      // repair of every file, not an update.
      release_[v] = ws_.build_release(ws_ / "sample" / v, ws_ / "content" / v, 1);
    }
    // Slowed copies under /slow/ make a download last long enough to pause.
    nginx_.emplace(ws_ / "content", ws_ / "nginx", std::nullopt, true, "1m");
    fs::create_directories(ws_ / "registry");
    fs::create_directories(ws_ / "agent");
    registry_.emplace(ws_ / "registry");
    fs::create_directories(ws_ / "collector");
    collector_.emplace(ws_ / "collector");
    publish("v1", "/slow/v1");
  }
  void TearDown() override {
    fs::remove(hold_file());
    if (outside_ > 0) ::kill(outside_, SIGKILL);
  }

  void publish(const std::string& version, const std::string& path) {
    agent_client::CatalogueProduct p;
    p.id = kProduct;
    p.module_id = kModule;
    p.optional_module_id = kExtras;
    p.entry_point = "Game/Binaries/OrvalindeGame";
    p.launch_args = {"--hold", "-windowed"};
    registry_->catalogue(agent_client::one_release_catalogue(p, release_[version], nginx_->http_url(path)).dump());
  }

  bool start_agent() {
    launcher_.emplace(ws_ / "launcher", "orvalinde launcher", "infinity");
    fs::remove(ws_ / "agent" / "u.json");
    agent_client::AgentOptions options;
    options.token = kRunToken;
    options.extra_env = {"DUSKLINE_REGISTRY_URL=" + registry_->base_url(), "DUSKLINE_MANIFEST_PUBLIC_KEY=" + (ws_ / "pub.der").string(),
                         // A trailing "/" is dropped as the registry's is.
                         "DUSKLINE_LOG_COLLECTOR_URL=" + collector_->origin() + "/",
                         "HOME=" + (ws_ / "agent" / "home").string(), "XDG_CONFIG_HOME=" + (ws_ / "agent" / "xdg").string(),
                         "XDG_DATA_HOME=" + (ws_ / "agent" / "xdg").string(), "XDG_CACHE_HOME=" + (ws_ / "agent" / "xdg").string(),
                         "STAND_IN_RECORD=" + record_file().string(), "STAND_IN_HOLD=" + hold_file().string()};
    agent_.emplace(ws_ / "agent", launcher_->pid(), options);
    const auto port = agent_->wait_ready();
    if (!port) {
      ADD_FAILURE() << "the agent did not start: " << agent_->log();
      return false;
    }
    api_.emplace(*port, kRunToken);
    return true;
  }
  // SIGTERM: the agent's exit status.
  std::optional<int> stop_agent() {
    agent_->signal(SIGTERM);
    auto status = agent_->wait(20s);
    launcher_.reset();
    return status;
  }

  fs::path install_root() const { return ws_ / "install"; }
  fs::path data_root() const { return ws_ / "agent" / "pd" / "ProjectOrvalinde"; }
  fs::path record_file() const { return ws_ / "stand-in.jsonl"; }
  fs::path hold_file() const { return ws_ / "hold"; }
  std::uint64_t bundle_bytes(const std::string& version) const { return folder_bytes(ws_ / "content" / version / "bundles"); }
  // What nginx has sent of bundles so far, once the count stands still
  // (a request is logged when it ends).
  std::uint64_t served_bundle_bytes() const {
    std::uint64_t last = nginx_->body_bytes("/bundles/");
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(20ms);
      const auto now = nginx_->body_bytes("/bundles/");
      if (now == last && i >= 5) break;
      last = now;
    }
    return last;
  }
  json product_entry() const {
    const auto list = body(api_->products());
    for (const auto& p : list)
      if (p.value("id", "") == kProduct) return p;
    return nullptr;
  }

  agent_routes::Workspace ws_;
  std::map<std::string, std::string> release_;
  std::optional<content_services::NginxServer> nginx_;
  std::optional<registry_double::RegistryDouble> registry_;
  std::optional<log_collector::LogCollector> collector_;
  std::optional<agent_client::StandInLauncher> launcher_;
  std::optional<agent_client::AgentProcess> agent_;
  std::optional<AgentApi> api_;
  pid_t outside_ = -1;
};

TEST_F(Journey, InstallUpdateRepairRestartLaunchAndFailuresThroughTheApi) {
  ASSERT_TRUE(start_agent());
  const auto& api = *api_;

  // 1. Health, then the registry token.
  {
    const auto health = api.health();
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "");
    const auto before = api.products();
    EXPECT_EQ(before.status, 422);
    EXPECT_EQ(body(before)["code"], "auth_required") << before.body;
    const auto auth = api.auth(kRegistryTokens[0]);
    EXPECT_EQ(auth.status, 200);
    EXPECT_EQ(auth.body, R"({"success":true})");
    EXPECT_EQ(product_entry()["status"], "not_installed");
  }

  // 2. The socket's first frame.
  Frames frames(api, kProduct);
  ASSERT_TRUE(frames.open());
  EXPECT_EQ(frames.until([](const json&) { return true; }), json({{"state", "not_installed"}}));

  // 3. Install: a relative root and one marked by another product are refused.
  {
    const auto relative = api.install(kProduct, "games/sample", {kModule});
    EXPECT_EQ(relative.status, 422);
    EXPECT_EQ(body(relative), json({{"code", "invalid_request"}, {"detail", "install_root must be an absolute path"}})) << relative.body;
    duskline::install_metadata::InstallMetadata other;
    other.product_id = runtime::Uuid::parse(kOther).value();
    other.product_slug = "other";
    fs::create_directories(ws_ / "taken");
    testing_support::write_file(duskline::install_metadata::marker_path(ws_ / "taken"),
                                duskline::install_metadata::serialize_install_metadata(other).value());
    const auto taken = api.install(kProduct, (ws_ / "taken").string(), {kModule});
    EXPECT_EQ(taken.status, 422);
    EXPECT_EQ(body(taken)["code"], "install_root_wrong_product") << taken.body;

    fs::create_directories(install_root());
    const auto installed = api.install(kProduct, install_root().string(), {kModule});
    ASSERT_EQ(installed.status, 200) << installed.body;
    EXPECT_EQ(body(installed)["install_root"], install_root().string());
    EXPECT_TRUE(fs::is_regular_file(install_root() / "Orvalinde.ok"));
    EXPECT_TRUE(fs::is_regular_file(data_root() / "OrvalindeInstalls.json"));
    EXPECT_FALSE(frames.until_state("out_of_date").is_null());
    const auto estimated = frames.until([](const json& f) { return f.contains("download_estimate"); });
    ASSERT_FALSE(estimated.is_null()) << agent_->log();
    EXPECT_EQ(estimated["state"], "out_of_date");
    EXPECT_GT(estimated["download_estimate"]["compressed_bytes"].get<std::uint64_t>(), 0u);
  }

  // 4. Download release 1 from the slowed copy, pause it midway, resume
  // from the full-speed one.
  {
    const auto started = api.patch(kProduct);
    EXPECT_EQ(started.status, 202);
    EXPECT_EQ(body(started), json({{"state", "checking_for_update"}})) << started.body;
    const auto moving = frames.until([](const json& f) { return f.value("state", "") == "updating" && downloaded(f) > 0; });
    ASSERT_FALSE(moving.is_null()) << agent_->log();
    const auto paused = api.pause(kProduct);
    EXPECT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(body(paused)["state"], "canceling") << paused.body;
    ASSERT_FALSE(frames.until_state("paused").is_null());
    // The bytes rose while it ran.
    std::uint64_t last = 0;
    bool rising = true;
    for (const auto& f : frames.seen())
      if (f.value("state", "") == "updating" && f.contains("progress")) {
        rising = rising && downloaded(f) >= last;
        last = downloaded(f);
      }
    EXPECT_TRUE(rising);
    EXPECT_GT(last, 0u);
    publish("v1", "/v1");
    EXPECT_EQ(api.patch(kProduct).status, 202);
    const auto done = frames.until_state("up_to_date");
    ASSERT_FALSE(done.is_null()) << agent_->log();
    EXPECT_EQ(done, json({{"state", "up_to_date"}, {"game_ready", true}}));
    EXPECT_TRUE(same_tree(ws_ / "sample" / "v1", install_root()));
    EXPECT_LT(static_cast<double>(served_bundle_bytes()), 1.5 * static_cast<double>(bundle_bytes("v1")));
    const auto entry = product_entry();
    EXPECT_EQ(entry["status"], "up_to_date") << entry;
    EXPECT_EQ(entry["install_complete"], true) << entry;
  }

  // 5. Release 2: the check sees it (a new registry token drops the
  // agent's cached registry answers; the same one would keep them for their
  // minute), the update fetches little, and a check of the updated install
  // names the target the first check named.
  std::string v2_target;
  {
    const auto current = body(api.check(kProduct));
    EXPECT_EQ(current["has_plan"], false) << current;
    EXPECT_EQ(current["has_repair"], false) << current;
    EXPECT_EQ(current["download_estimate_compressed_bytes"], 0) << current;
    publish("v2", "/v2");
    ASSERT_EQ(api.auth(kRegistryTokens[1]).status, 200);
    frames.forget();
    const auto checked = api.check(kProduct);
    ASSERT_EQ(checked.status, 200) << checked.body;
    const auto c = body(checked);
    EXPECT_EQ(c["has_plan"], true) << c;
    EXPECT_EQ(c["has_repair"], false) << c;
    EXPECT_NE(c["manifest_id"], current["manifest_id"]) << c;
    v2_target = c.value("manifest_id", "");
    EXPECT_GT(c["download_estimate_compressed_bytes"].get<std::uint64_t>(), 0u) << c;
    const auto out = frames.until([](const json& f) { return f.value("state", "") == "out_of_date" && f.contains("download_estimate"); });
    ASSERT_FALSE(out.is_null());
    EXPECT_EQ(out["download_estimate"]["compressed_bytes"], c["download_estimate_compressed_bytes"]) << out;
    const auto before = served_bundle_bytes();
    EXPECT_EQ(api.patch(kProduct).status, 202);
    ASSERT_FALSE(frames.until_state("up_to_date").is_null()) << agent_->log();
    EXPECT_TRUE(same_tree(ws_ / "sample" / "v2", install_root()));
    EXPECT_LT(static_cast<double>(served_bundle_bytes() - before), 0.25 * static_cast<double>(bundle_bytes("v2")));
    const auto updated = body(api.check(kProduct));
    EXPECT_EQ(updated["manifest_id"], v2_target) << updated;
    EXPECT_EQ(updated["has_plan"], false) << updated;
    EXPECT_EQ(updated["download_estimate_compressed_bytes"], 0) << updated;
  }

  // 6. Damage and repair: a truncated, a deleted and an extra file, and a
  // player's screenshot that stays. A new socket: its first frame is the
  // state after the last check, so no frame of that check is taken for the
  // repair's.
  {
    Frames repairing(api, kProduct);
    ASSERT_TRUE(repairing.open());
    EXPECT_EQ(repairing.until([](const json&) { return true; }).value("state", ""), "up_to_date");
    fs::resize_file(install_root() / "Game/Content/level1.dat", 1000);
    fs::remove(install_root() / "Game/readme.txt");
    testing_support::write_file(install_root() / "Game/extra.bin", "not the game's");
    testing_support::write_file(install_root() / "Screenshots/shot1.png", "a player's picture");
    const auto checked = api.check(kProduct);
    ASSERT_EQ(checked.status, 200) << checked.body;
    EXPECT_EQ(body(checked)["has_repair"], true) << checked.body;
    const auto repair = api.patch(kProduct, true);
    EXPECT_EQ(repair.status, 202) << repair.body;
    ASSERT_FALSE(repairing.until_state("up_to_date").is_null()) << agent_->log();
    EXPECT_TRUE(same_tree(ws_ / "sample" / "v2", install_root(), {"Screenshots/shot1.png"}));
    EXPECT_FALSE(fs::exists(install_root() / "Game/extra.bin"));
    EXPECT_EQ(testing_support::read_file(install_root() / "Screenshots/shot1.png"), "a player's picture");
  }

  // 7. A restarted agent: its first frame is the seed's confirmed state.
  ASSERT_EQ(stop_agent(), 0) << agent_->log();
  ASSERT_TRUE(start_agent());
  ASSERT_EQ(api_->auth(kRegistryTokens[1]).status, 200);
  Frames again(*api_, kProduct);
  ASSERT_TRUE(again.open());
  EXPECT_EQ(again.until([](const json&) { return true; }), json({{"state", "up_to_date"}}));

  // 8. The game: launched by the agent, then started outside it.
  {
    const auto& api2 = *api_;
    testing_support::write_file(hold_file(), "");
    const auto launched = api2.launch(kProduct, {"-x"});
    EXPECT_EQ(launched.status, 200) << launched.body;
    EXPECT_EQ(launched.body, R"({"action":"launched"})");
    ASSERT_FALSE(again.until([](const json& f) { return f.value("game_running", false); }).is_null());
    std::vector<std::string> record;
    for (int i = 0; i < 500 && record.empty(); ++i) {
      std::ifstream in(record_file());
      for (std::string line; std::getline(in, line);) record.push_back(line);
      if (record.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(record.size(), 1u);
    const auto started = json::parse(record[0]);
    const auto exe = install_root() / "Game/Binaries/OrvalindeGame";
    EXPECT_EQ(started["argv"], json({exe.string(), "--hold", "-windowed", "-x"})) << started;
    EXPECT_EQ(fs::path(started["cwd"].get<std::string>()), fs::canonical(install_root()));
    const auto busy_patch = api2.patch(kProduct);
    EXPECT_EQ(busy_patch.status, 422);
    EXPECT_EQ(body(busy_patch)["code"], "patcher_busy") << busy_patch.body;
    const auto busy_clear = api2.clear_cache(kProduct);
    EXPECT_EQ(busy_clear.status, 422);
    EXPECT_EQ(body(busy_clear)["code"], "patcher_busy") << busy_clear.body;
    const auto second = api2.launch(kProduct, {});
    EXPECT_EQ(second.status, 422);
    EXPECT_EQ(body(second)["detail"], "game is already running") << second.body;
    fs::remove(hold_file());  // the stand-in game ends
    ASSERT_FALSE(again.until([](const json& f) { return !f.value("game_running", false); }).is_null());

    testing_support::write_file(hold_file(), "");
    outside_ = agent_client::spawn({exe.string(), "--hold"}, {"STAND_IN_HOLD=" + hold_file().string()}, ws_ / "outside.err");
    // The socket looks for a game started elsewhere every 5 s.
    ASSERT_FALSE(again.until([](const json& f) { return f.value("game_running", false); }, 8s).is_null());
    ::kill(outside_, SIGKILL);
    agent_client::wait_exit(outside_, 5s);
    outside_ = -1;
    ASSERT_FALSE(again.until([](const json& f) { return !f.value("game_running", false); }, 8s).is_null());
  }

  // 9. Failures with their codes.
  {
    const auto& api2 = *api_;
    const auto bad_id = api2.product("not-a-product");
    EXPECT_EQ(bad_id.status, 400);
    EXPECT_TRUE(bad_id.body.starts_with("Invalid URL: ")) << bad_id.body;
    EXPECT_EQ(api2.client().request("GET", "/v1/health", {{"Host", "example.com"}}).status, 421);
    EXPECT_EQ(api2.client().raw("GET /v1/products HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api2.client().port()) +
                                "\r\nConnection: close\r\n\r\n")
                  .status,
              401);
    // The release gone from the content server (404). A server that is
    // down altogether ends the same way, after the retry schedule's
    // minute and a half.
    publish("v2", "/gone");
    ASSERT_EQ(api2.auth(kRegistryTokens[2]).status, 200);
    fs::remove(install_root() / "Game/Content/level2.dat");
    again.forget();
    EXPECT_EQ(api2.patch(kProduct).status, 202);
    const auto failed = again.until([](const json& f) { return f.value("state", "") == "out_of_date" && f.contains("error"); }, 120s);
    ASSERT_FALSE(failed.is_null()) << agent_->log();
    EXPECT_EQ(failed["error"]["code"], "download_failed") << failed;

    // The required module cannot leave the selection.
    ASSERT_EQ(api2.modules(agent_client::ModuleChange::Add, kProduct, {kExtras}).status, 200);
    const auto unrequired = api2.modules(agent_client::ModuleChange::Remove, kProduct, {kModule});
    EXPECT_EQ(unrequired.status, 422);
    EXPECT_EQ(body(unrequired), json({{"code", "invalid_request"}, {"detail", "required module game (" + kModule + ") must be selected"}}))
        << unrequired.body;

    registry_.reset();
    ASSERT_EQ(api2.auth(kRegistryTokens[3]).status, 200);
    const auto gone = api2.product(kProduct);
    EXPECT_EQ(gone.status, 502) << gone.body;
    EXPECT_EQ(body(gone)["code"], "registry_unavailable") << gone.body;
  }

  // 10. The agent's logs reached the collector it was pointed at, under a
  // registry token (the upload ticks every 3 s, so one has come by now).
  {
    std::vector<log_collector::CollectedRequest> uploads;
    for (int i = 0; i < 100 && uploads.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      uploads = collector_->requests();
    }
    ASSERT_FALSE(uploads.empty()) << agent_->log();
    for (const auto& u : uploads) {
      EXPECT_EQ(u.status, 200) << "posted elsewhere than /v1/logs";
      EXPECT_GT(u.records, 0);
      EXPECT_EQ(u.user_agent, "Duskline/0.1.79");
      EXPECT_NE(std::find_if(kRegistryTokens.begin(), kRegistryTokens.end(),
                             [&](const std::string& t) { return u.authorization == "Bearer " + t; }),
                kRegistryTokens.end())
          << u.authorization;
      EXPECT_EQ(u.body.find(kRunToken), std::string::npos);
    }
  }

  // 11. SIGTERM: a clean stop, and no token in anything the agent wrote.
  ASSERT_EQ(stop_agent(), 0) << agent_->log();
  std::vector<std::string> tokens = kRegistryTokens;
  tokens.push_back(kRunToken);
  for (const auto& folder : {ws_ / "agent", install_root()})
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      const auto text = testing_support::read_file(e.path());
      for (const auto& token : tokens) EXPECT_EQ(text.find(token), std::string::npos) << token << " in " << e.path();
    }
}

}  // namespace agent_journey_test
