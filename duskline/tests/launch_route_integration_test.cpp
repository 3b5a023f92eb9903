// POST /v1/launch on the built agent, one agent for the whole journey: the
// stand-in program installed as the game through /v1/install, a background
// record with a complete and an incomplete container beside a base
// manifest, the launch with its exact arguments, working folder and
// redacted log line, the mount gate's removal, the running flag, the second
// launch refused, the exit seen; a copy started outside the agent found by
// its path; a missing executable patched instead; an entry point outside
// the root refused; and the game running on after the agent is interrupted.
// The game gets the agent's environment but never the agent's token.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/agent_client/agent_client.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace launch_route_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kGame = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";     // the journey's game
constexpr std::string_view kOutside = "1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";  // started outside the agent
constexpr std::string_view kGone = "2a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";     // no executable
constexpr std::string_view kEscape = "3a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";   // entry point ../x
constexpr std::string_view kBase = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kBgA = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kBgB = "cccccccc-0000-4000-8000-000000000003";

json product(std::string_view id, std::string_view slug, std::string_view entry_point) {
  json modules = json::array({{{"module_id", kBase}, {"module_slug", "base"}, {"name", "b"}, {"description", "d"}, {"required", true}}});
  for (auto [mid, mslug] : {std::pair{kBgA, "bga"}, std::pair{kBgB, "bgb"}})
    modules.push_back({{"module_id", mid}, {"module_slug", mslug}, {"name", mslug}, {"description", "d"}, {"background", true}});
  return {{"id", id},
          {"detail",
           {{"product", {{"id", id}, {"slug", slug}, {"name", slug}, {"description", "D"}, {"product_profile", "Live"},
                         {"entry_point", entry_point}}},
            {"launch_args", {"--hold", "-A"}},
            {"modules", modules}}}};
}

// Polls for up to 10 s.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A file's lines.
std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Processes whose executable is `exe`.
std::vector<pid_t> running(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link;
    if (fs::read_symlink(entry.path() / "exe", link) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// One release of `files` (path -> size) built by release_builder; its id.
std::string release(const fs::path& dir, const std::string& name, const std::vector<std::pair<std::string, std::size_t>>& files) {
  for (const auto& [path, size] : files) testing_support::write_file(dir / "src" / name / path, std::string(size, name[0]));
  auto built = testing_support::run_command({testing_support::built_program("release_builder"), (dir / "src" / name).string(), "--out",
                                             (dir / "content").string(), "--key", (dir / "key.pem").string(), "--version", "1",
                                             "--min", "4096", "--avg", "16384", "--max", "65536"});
  EXPECT_EQ(built.exit_code, 0) << built.err;
  return built.out.substr(0, 16);
}

class LaunchRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.catalogue(json{{"products", json::array({product(kGame, "my-game", "Bin/Game"), product(kOutside, "outside", "Bin/Game"),
                                                       product(kGone, "gone", "Bin/Game"), product(kEscape, "escape", "../x")})}}
                            .dump());
    fs::create_directories(dir_ / "launcher");
    launcher_.emplace(dir_ / "launcher");
    agent_client::AgentOptions options;
    options.extra_env = {"DUSKLINE_REGISTRY_URL=" + registry_.base_url(), "HOME=" + (dir_ / "home").string(),
                         "STAND_IN_RECORD=" + record_file().string(), "STAND_IN_HOLD=" + hold_file().string(),
                         "STAND_IN_RECORD_ENV=DUSKLINE_TOKEN,STAND_IN_HOLD"};
    agent_.emplace(dir_.path(), launcher_->pid(), options);
    const auto port = agent_->wait_ready();
    ASSERT_TRUE(port) << agent_->log();
    client_.emplace(*port, agent_->token());
    ASSERT_EQ(send("POST", "/v1/auth", R"({"registry_token":"reg-tok"})").status, 200);
  }
  void TearDown() override {
    fs::remove(hold_file());
    for (auto pid : running(root("my-game") / "Bin/Game")) ::kill(pid, SIGKILL);
  }

  agent_client::Response send(const std::string& method, const std::string& target, const std::string& body) const {
    return client_->request(method, target, {{"Content-Type", "application/json"}}, body);
  }
  agent_client::Response launch(std::string_view id, const std::string& body = "{}") const {
    return send("POST", "/v1/launch/" + std::string(id), body);
  }
  fs::path root(std::string_view slug) const { return dir_ / "games" / slug; }
  fs::path data_root() const { return dir_ / "pd" / "ProjectOrvalinde"; }
  fs::path record_file() const { return dir_ / "stand-in.jsonl"; }
  fs::path hold_file() const { return dir_ / "hold"; }
  void install(std::string_view id, std::string_view slug) const {
    const auto r = send("POST", "/v1/install",
                        json{{"product_id", id}, {"install_root", root(slug).string()}, {"module_ids", {kBase}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << agent_->log();
  }
  void place_game(std::string_view slug) const {
    fs::create_directories(root(slug) / "Bin");
    fs::copy_file(testing_support::built_program("stand_in_program"), root(slug) / "Bin/Game", fs::copy_options::overwrite_existing);
  }
  bool log_shows(std::string_view text) const {
    return eventually([&] { return agent_->log().find(text) != std::string::npos; });
  }
  std::string state(std::string_view id) const { return client_->request("GET", "/v1/patch/" + std::string(id) + "/state").body; }
  static std::string refusal(std::string_view code, std::string_view detail) {
    return nlohmann::ordered_json{{"code", code}, {"detail", detail}}.dump();
  }

  // The base manifest lists Paks/Base.pak; bga is pinned to its manifest and
  // all there; bgb's manifest is pinned but its .ucas never arrived.
  void background_content() const {
    ASSERT_EQ(testing_support::run_command({"openssl", "genrsa", "-out", (dir_ / "key.pem").string(), "2048"}).exit_code, 0);
    const auto base = release(dir_.path(), "base", {{"Paks/Base.pak", 10}, {"a.txt", 3}});
    const auto a = release(dir_.path(), "bga", {{"Paks/A.pak", 20}, {"Paks/A.ucas", 30}});
    const auto b = release(dir_.path(), "bgb", {{"Paks/B.pak", 40}, {"Paks/B.ucas", 50}, {"Paks/Base.pak", 10}});
    const auto manifests = data_root() / "Metadata/my-game/Manifests";
    fs::create_directories(manifests);
    for (auto [slug, id] : {std::pair{"base", base}, std::pair{"bga", a}, std::pair{"bgb", b}})
      fs::copy_file(dir_ / "content/manifests" / (id + ".manifest"), manifests / ("my-game." + std::string(slug) + ".manifest"));
    for (auto [from, path] : {std::pair{"base", "Paks/Base.pak"}, std::pair{"bga", "Paks/A.pak"}, std::pair{"bga", "Paks/A.ucas"},
                              std::pair{"bgb", "Paks/B.pak"}}) {
      const auto source = dir_ / "src" / from / path;
      fs::create_directories((root("my-game") / path).parent_path());
      fs::copy_file(source, root("my-game") / path, fs::copy_options::overwrite_existing);
      fs::last_write_time(root("my-game") / path, fs::last_write_time(source));
    }
    const json record = {{"modules", json::array({{{"module_id", kBgA}, {"module_slug", "bga"}, {"pinned_manifest_id", a}, {"manifest_id", a}},
                                                  {{"module_id", kBgB}, {"module_slug", "bgb"}, {"pinned_manifest_id", b}}})},
                         {"known_paks", {"Paks/A.pak", "Paks/B.pak"}},
                         {"base_module_slugs", {"base"}}};
    testing_support::write_file(data_root() / "Metadata/my-game/my-game.background.json", record.dump());
  }

  testing_support::TempDir dir_{"launch-route"};
  registry_double::RegistryDouble registry_{dir_.path()};
  std::optional<agent_client::StandInLauncher> launcher_;
  std::optional<agent_client::AgentProcess> agent_;
  std::optional<agent_client::ApiClient> client_;
};

TEST_F(LaunchRoute, LaunchesWatchesDetectsAndOutlivesTheAgent) {
  for (auto [id, slug] : {std::pair{kGame, "my-game"}, std::pair{kOutside, "outside"}, std::pair{kGone, "gone"},
                          std::pair{kEscape, "escape"}})
    install(id, slug);
  place_game("my-game");
  place_game("outside");
  background_content();
  testing_support::write_file(hold_file(), "");

  // Launched with exactly the detail's and the caller's arguments, in the root.
  auto r = launch(kGame, R"({"product_id":"x","extra_args":["-password","s3cret",""]})");
  ASSERT_EQ(r.status, 200) << r.body << agent_->log();
  EXPECT_EQ(r.body, R"({"action":"launched"})");
  ASSERT_TRUE(eventually([&] { return lines(record_file()).size() == 1; }));
  const auto started = json::parse(lines(record_file())[0]);
  const auto exe = root("my-game") / "Bin/Game";
  EXPECT_EQ(started["argv"], json({exe.string(), "--hold", "-A", "-password", "s3cret", ""}));
  EXPECT_EQ(started["cwd"], root("my-game").string());
  // The agent's environment, without the agent's own token.
  EXPECT_EQ(started["env"], json({{"DUSKLINE_TOKEN", nullptr}, {"STAND_IN_HOLD", hold_file().string()}}));
  ASSERT_TRUE(log_shows("launching game"));
  {
    const auto log = agent_->log();
    const auto line_at = log.find("launching game");
    const auto line = log.substr(line_at, log.find('\n', line_at) - line_at);
    EXPECT_NE(line.find("-password"), std::string::npos) << line;
    EXPECT_NE(line.find("<redacted>"), std::string::npos) << line;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
  }
  // The incomplete container's pak is gone; the complete one's and the
  // base-listed one stay.
  EXPECT_FALSE(fs::exists(root("my-game") / "Paks/B.pak"));
  EXPECT_TRUE(fs::exists(root("my-game") / "Paks/A.pak"));
  EXPECT_TRUE(fs::exists(root("my-game") / "Paks/Base.pak"));
  EXPECT_TRUE(log_shows("removed the pak of incomplete background containers before launch"));
  EXPECT_TRUE(log_shows("removed=1")) << agent_->log();
  EXPECT_NE(state(kGame).find(R"("game_running":true)"), std::string::npos);
  EXPECT_EQ(launch(kGame).body, refusal("patcher_busy", "game is already running"));

  // Its end clears the flag.
  fs::remove(hold_file());
  EXPECT_TRUE(log_shows("game process exited"));
  EXPECT_TRUE(eventually([&] { return state(kGame).find("game_running") == std::string::npos; })) << state(kGame);

  // A copy started outside the agent is found by its path.
  testing_support::write_file(hold_file(), "");
  const auto outside = agent_client::spawn({(root("outside") / "Bin/Game").string(), "--hold"},
                                           {"STAND_IN_HOLD=" + hold_file().string()}, dir_ / "outside.err");
  ASSERT_TRUE(eventually([&] { return !running(root("outside") / "Bin/Game").empty(); }));
  r = launch(kOutside);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("patcher_busy", "game is already running"));
  EXPECT_TRUE(log_shows("detected running game process via path scan"));
  EXPECT_TRUE(log_shows("pid=" + std::to_string(outside))) << agent_->log();
  ::kill(outside, SIGKILL);
  agent_client::wait_exit(outside, 5s);

  // No executable: a patch instead.
  r = launch(kGone);
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"action":"patch_started","patch_state":{"state":)")) << r.body;

  // An entry point outside the root starts nothing, even with a program there.
  fs::copy_file(testing_support::built_program("stand_in_program"), dir_ / "games/x");
  r = launch(kEscape);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("invalid_request", "product " + std::string(kEscape) + " has an entry_point outside the install root"));
  EXPECT_EQ(lines(record_file()).size(), 1u);

  // Interrupted with a game running, the agent exits 0 and the game runs on.
  ASSERT_EQ(launch(kGame).status, 200) << agent_->log();
  ASSERT_TRUE(eventually([&] { return lines(record_file()).size() == 2; }));
  agent_->signal(SIGINT);
  EXPECT_EQ(agent_->wait(10s), 0);
  EXPECT_EQ(running(exe).size(), 1u);
  fs::remove(hold_file());
  EXPECT_TRUE(eventually([&] { return running(exe).empty(); }));
}

}  // namespace launch_route_test
