// POST /v1/install on the built agent, against the registry double: the
// files an install writes, relinking, the refusals of the root rules and of
// the module checks, two installs at once, and what a new registry token
// does to the cached product detail.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/agent_client/agent_client.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/temp_dir.hpp"

namespace install_route_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kGame = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";   // slug my-game: A required, B optional
constexpr std::string_view kOther = "1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";  // slug other-game: C
constexpr std::string_view kBadSlug = "2a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";  // slug my\game: D
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kC = "cccccccc-0000-4000-8000-000000000003";
constexpr std::string_view kD = "dddddddd-0000-4000-8000-000000000004";
constexpr std::string_view kToken = "reg-tok-1f2e3d";

json module(std::string_view id, std::string_view slug, bool required) {
  return {{"module_id", id}, {"module_slug", slug}, {"name", slug}, {"description", "d"}, {"required", required}};
}
json product(std::string_view id, std::string_view slug, json modules) {
  return {{"id", id},
          {"detail",
           {{"product", {{"id", id}, {"slug", slug}, {"name", slug}, {"description", "D"}, {"product_profile", "Live"}}},
            {"modules", std::move(modules)}}}};
}
json catalogue() {
  return {{"products", json::array({product(kGame, "my-game", json::array({module(kA, "base", true), module(kB, "extra", false)})),
                                    product(kOther, "other-game", json::array({module(kC, "core", true)})),
                                    product(kBadSlug, "my\\game", json::array({module(kD, "d", true)}))})},
          {"rejected_tokens", json::array({"rejected-tok-77"})}};
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class InstallRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.catalogue(catalogue().dump());
    fs::create_directories(dir_ / "cfg");
    std::ofstream(dir_ / "cfg" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    // The stand-in launcher's folder is a launcher folder to the root rules:
    // it stays apart from the folders the tests install into.
    fs::create_directories(dir_ / "launcher");
    launcher_.emplace(dir_ / "launcher");
    agent_client::AgentOptions options;
    options.extra_env = {"DUSKLINE_REGISTRY_URL=" + registry_.base_url(), "HOME=" + (dir_ / "home").string(),
                         "XDG_CONFIG_HOME=" + (dir_ / "cfg").string(), "USERPROFILE=" + (dir_ / "profile").string()};
    agent_.emplace(dir_.path(), launcher_->pid(), options);
    const auto port = agent_->wait_ready();
    ASSERT_TRUE(port) << agent_->log();
    client_.emplace(*port, agent_->token());
    ASSERT_EQ(auth(kToken).status, 200);
  }

  agent_client::Response auth(std::string_view token) const {
    return client_->request("POST", "/v1/auth", kJson, json{{"registry_token", token}}.dump());
  }
  agent_client::Response install(std::string_view product_id, const std::string& root, std::vector<std::string_view> modules,
                                 bool relink = false) const {
    json body = {{"product_id", product_id}, {"install_root", root}, {"module_ids", modules}};
    if (relink) body["allow_relink"] = true;
    return client_->request("POST", "/v1/install", kJson, body.dump());
  }
  fs::path data_root() const { return dir_ / "pd" / "ProjectOrvalinde"; }
  std::string installs_file() const { return file_text(data_root() / "OrvalindeInstalls.json"); }
  static std::string listed(const std::vector<std::string>& roots) {
    std::string out = "[";
    for (std::size_t i = 0; i < roots.size(); ++i) out += (i ? ",\n  " : "\n  ") + json(roots[i]).dump();
    return out + "\n]";
  }
  static std::string refusal(std::string_view code, std::string_view detail) {
    return json{{"code", code}, {"detail", detail}}.dump();
  }
  static std::string forbidden(const std::string& root) {
    return refusal("install_root_forbidden",
                   "install_root " + root +
                       " is a protected Windows location or an invalid launcher-managed path; use a dedicated game folder "
                       "such as C:\\Games\\Orvalinde or a valid launcher game directory under <Launcher>\\resources\\<game>, "
                       "not the launcher root, the shared resources directory, or launcher-owned paths such as "
                       "resources\\native");
  }
  std::size_t detail_reads(std::string_view product_id) const {
    return registry_.count("GET", "/v1/products/" + std::string(product_id));
  }

  inline static const agent_client::Headers kJson{{"Content-Type", "application/json"}};
  testing_support::TempDir dir_;
  registry_double::RegistryDouble registry_{dir_.path()};
  std::optional<agent_client::StandInLauncher> launcher_;
  std::optional<agent_client::AgentProcess> agent_;
  std::optional<agent_client::ApiClient> client_;
};

TEST_F(InstallRoute, InstallThenRelinkElsewhere) {
  const fs::path chosen = dir_ / "F";
  testing_support::write_file(chosen / "notes.txt", "the player's own");  // not empty, no marker
  const std::string first = (chosen / "my-game").string();
  auto r = install(kGame, "  " + chosen.string() + " ", {kA, kB});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Keys in the answer's own order.
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"product_id", kGame}, {"product_slug", "my-game"}, {"install_root", first},
                          {"selected_module_ids", {kA, kB}}, {"selected_module_slugs", {"base", "extra"}}})
                        .dump());
  const auto marker = json::parse(file_text(fs::path(first) / "Orvalinde.ok"));
  EXPECT_EQ(marker["product_slug"], "my-game");
  EXPECT_EQ(marker["modules"].size(), 2u);
  EXPECT_TRUE(fs::is_directory(data_root() / "Metadata" / "my-game" / "Manifests"));
  EXPECT_EQ(installs_file(), listed({first}));
  // The new install is out of date without an estimate: a background check
  // starts at once and asks the registry to resolve the selection (the
  // double has no answer for it, so it ends there).
  const std::string resolve = "/v1/products/" + std::string(kGame) + "/resolve";
  for (int i = 0; i < 500 && registry_.count("POST", resolve) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(registry_.count("POST", resolve), 1u) << agent_->log();

  // Elsewhere without leave to move: refused, the new folder made all the same.
  const std::string second = (dir_ / "G").string();
  r = install(kGame, second, {kA});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("already_installed", "product " + std::string(kGame) + " is already installed at " + first));
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_EQ(installs_file(), listed({first}));

  // With leave: the new root replaces the old one in the list; the old
  // folder keeps its marker. B leaves the selection but stays listed for
  // clean-up.
  ASSERT_EQ(install(kGame, first, {kA}).status, 200);  // the same root again keeps the list
  EXPECT_EQ(installs_file(), listed({first}));
  r = install(kGame, second, {kA}, /*relink=*/true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["install_root"], second);
  EXPECT_EQ(json::parse(r.body)["selected_module_ids"], json::array({kA}));
  EXPECT_EQ(installs_file(), listed({second}));
  EXPECT_TRUE(fs::exists(fs::path(first) / "Orvalinde.ok"));
  const auto old_marker = json::parse(file_text(fs::path(first) / "Orvalinde.ok"));
  EXPECT_EQ(old_marker["modules"][1]["state"], "cleanup_pending");

  // A folder that holds another product's marker is not taken over.
  r = install(kOther, second, {kC});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("install_root_wrong_product",
                            "install_root " + second + " already belongs to product my-game (" + std::string(kGame) + ")"));
  EXPECT_EQ(installs_file(), listed({second}));
}

TEST_F(InstallRoute, RootRulesAndModuleChecks) {
  const fs::path launcher = dir_ / "L";
  testing_support::write_file(launcher / "orvalinde launcher", "");
  auto r = install(kGame, launcher.string(), {kA});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["install_root"], (launcher / "resources" / "my-game").string());

  fs::create_directories(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  const std::string native = (launcher / "resources" / "native" / "x").string();
  const std::string documents = (dir_ / "profile" / "Documents").string();
  const std::string xdg_documents = (dir_ / "home" / "Docs").string();
  struct Case {
    std::string_view product;
    std::string root;
    std::vector<std::string_view> modules;
    std::string body;
  };
  const Case cases[] = {
      {kGame, native, {kA}, forbidden(native)},
      {kGame, documents, {kA}, forbidden(documents)},
      {kGame, xdg_documents, {kA}, forbidden(xdg_documents)},
      {kGame, "/usr/games", {kA}, forbidden("/usr/games")},
      {kGame, (dir_ / "link" / "sub").string(), {kA}, refusal("invalid_request", "install_root must reference a directory")},
      {kGame, "games/x", {kA}, refusal("invalid_request", "install_root must be an absolute path")},
      {kGame, (dir_ / "M").string(), {}, refusal("invalid_request", "module_ids must not be empty")},
      {kGame, (dir_ / "M").string(), {kB}, refusal("invalid_request", "required module base (" + std::string(kA) + ") must be selected")},
      {kGame, (dir_ / "M").string(), {kA, kC}, refusal("module_not_found", "unknown module_id " + std::string(kC))},
      {kBadSlug, (dir_ / "M").string(), {kD}, refusal("invalid_request", "product slug 'my\\game' is not a usable folder name")},
  };
  for (const auto& c : cases) {
    r = install(c.product, c.root, c.modules);
    EXPECT_EQ(r.status, 422) << c.root;
    EXPECT_EQ(r.body, c.body) << c.root;
  }
  // None of them wrote anything: the data root holds the first install only.
  EXPECT_FALSE(fs::exists(dir_ / "M"));
  std::vector<std::string> metadata;
  for (const auto& e : fs::directory_iterator(data_root() / "Metadata")) metadata.push_back(e.path().filename().string());
  EXPECT_EQ(metadata, std::vector<std::string>{"my-game"});
  EXPECT_EQ(installs_file(), listed({(launcher / "resources" / "my-game").string()}));
  // Refusals of the client's own request are answered, not logged as agent errors.
  EXPECT_EQ(agent_->log().find("duskline API error"), std::string::npos) << agent_->log();
}

TEST_F(InstallRoute, TwoInstallsAtOnceAndATokenChange) {
  const std::string game = (dir_ / "one").string();
  const std::string other = (dir_ / "two").string();
  std::optional<agent_client::Response> a, b;
  std::thread first([&] { a = install(kGame, game, {kA}); });
  std::thread second([&] { b = install(kOther, other, {kC}); });
  first.join();
  second.join();
  ASSERT_EQ(a->status, 200) << a->body;
  ASSERT_EQ(b->status, 200) << b->body;
  const auto roots = json::parse(installs_file());
  EXPECT_EQ(roots.size(), 2u) << installs_file();
  EXPECT_TRUE(std::find(roots.begin(), roots.end(), game) != roots.end()) << installs_file();
  EXPECT_TRUE(std::find(roots.begin(), roots.end(), other) != roots.end()) << installs_file();

  // The detail is read once and then served from the cache, also after the
  // same token is sent again; a new token reads it anew, with that token.
  // An install may also start the estimate's background check, which reads
  // the detail afresh and then asks to resolve the selection, so once a check
  // has ended its reads equal its resolve requests. Whether one starts depends
  // on what the agent already knows, so the wait is for the install's own
  // reads to show, bounded, not for a number of checks. The resolve requests
  // are counted first: a check between the two counts can then only make the
  // difference look larger for a moment.
  const std::string resolve = "/v1/products/" + std::string(kGame) + "/resolve";
  const auto install_reads = [&](std::size_t expected) {
    std::size_t reads = 0;
    for (int i = 0; i < 500; ++i) {
      const std::size_t resolves = registry_.count("POST", resolve);
      reads = detail_reads(kGame) - resolves;
      if (reads == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reads;
  };
  EXPECT_EQ(install_reads(1), 1u);
  struct Step {
    std::string token;
    std::size_t reads;
  };
  const Step steps[] = {{std::string(kToken) + "\n", 1}, {"reg-tok-2a9c", 2}, {"reg-tok-2a9c", 2}};
  for (const auto& s : steps) {
    ASSERT_EQ(auth(s.token).status, 200);
    ASSERT_EQ(install(kGame, game, {kA}).status, 200);
    EXPECT_EQ(install_reads(s.reads), s.reads) << s.token;
  }
  const auto seen = json::parse(registry_.requests());
  EXPECT_EQ(seen.back()["headers"]["authorization"], "Bearer reg-tok-2a9c");

  // A token the registry refuses: the install fails with the registry's
  // answer, and no token shows in any line the agent wrote.
  ASSERT_EQ(auth("rejected-tok-77").status, 200);
  const auto refused = install(kOther, other, {kC});
  EXPECT_GE(refused.status, 400);
  EXPECT_TRUE(json::parse(refused.body)["detail"].get<std::string>().starts_with("fetching product detail: ")) << refused.body;
  const auto log = agent_->log();
  for (const std::string_view token : {kToken, std::string_view("reg-tok-2a9c"), std::string_view("rejected-tok-77")})
    EXPECT_EQ(log.find(token), std::string::npos) << token << "\n" << log;
}

}  // namespace install_route_test
