// POST /v1/products/{product_id}/clear_cache on the built agent, against
// the registry double's catalogue, on real folders: which folders go for
// each profile, links inside a cache that lead elsewhere, the running game.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "duskline/operations/maintenance/clear_cache.hpp"
#include "duskline/tests/support/catalogue_agent.hpp"
#include "duskline/unreal_ini_config/location.hpp"

namespace clear_cache_test {

namespace fs = std::filesystem;
using catalogue_agent::json;
using catalogue_agent::refusal;

constexpr std::string_view kLive = "0a000000-0000-4000-8000-000000000001";
constexpr std::string_view kDev = "0b000000-0000-4000-8000-000000000002";
constexpr std::string_view kTest = "0c000000-0000-4000-8000-000000000003";
constexpr std::string_view kEditor = "0d000000-0000-4000-8000-000000000004";
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";

// Four products that differ only in id, slug and profile, so a difference in what a clear removes
// can come only from the profile. The entry point is the path, relative to the install folder, at
// which the running-game test places its program.
json catalogue() {
  json products = json::array();
  for (auto [id, slug, profile] : {std::tuple{kLive, "live", "Live"}, std::tuple{kDev, "dev", "Development"},
                                   std::tuple{kTest, "test", "Test"}, std::tuple{kEditor, "editor", "Editor"}}) {
    auto p = catalogue_agent::product(id, slug, json::array({catalogue_agent::module(kA, "base", true)}), profile);
    p["detail"]["product"]["entry_point"] = "Bin/game";
    products.push_back(p);
  }
  return {{"products", products}};
}

// Runs one agent for the whole test, with installs added while it is up. Files are laid out by
// `fill`, the request is sent by `clear`, and `present` then tells which files are left, in the
// order `fill` listed them.
class ClearCache : public ::testing::Test {
 protected:
  fs::path root(std::string_view slug) const { return agent_.dir() / "games" / slug; }
  void install(std::string_view product, std::string_view slug) {
    // An install needs both the marker in its folder and an entry in the agent's record. The
    // record is written with all roots so far, not just the newest, so products installed earlier
    // in a test stay known.
    catalogue_agent::Agent::write_marker(root(slug), {{"product_id", product}, {"product_slug", slug}, {"modules", json::array()}});
    roots_.push_back(root(slug));
    agent_.record_installs(roots_);
  }
  // A file in each folder a cache clear may remove.
  std::vector<fs::path> fill(std::string_view slug) const {
    // This folder is shared by all products of the agent, while the other paths lie under the
    // product's own root.
    const fs::path local = agent_.dir() / "local";
    std::vector<fs::path> files = {root(slug) / "Cache" / "a" / "x.bin",
                                   local / "Orvalinde" / "Saved" / "Cache" / "y.bin",
                                   local / "DED_Uvodud" / "Saved" / "Cache" / "z.bin",
                                   root(slug) / "Orvalinde" / "Saved" / "Cache" / "u.bin",
                                   root(slug) / "DED_Uvodud" / "Saved" / "Cache" / "v.bin",
                                   root(slug) / "Orvalinde" / "Saved" / "Config" / "keep.ini"};
    for (const auto& f : files) testing_support::write_file(f, "x");
    return files;
  }
  agent_client::Response clear(std::string_view product) const {
    return agent_.send("POST", "/v1/products/" + std::string(product) + "/clear_cache", json::object());
  }
  static std::vector<bool> present(const std::vector<fs::path>& files) {
    std::vector<bool> out;
    for (const auto& f : files) out.push_back(fs::exists(f));
    return out;
  }

  catalogue_agent::Agent agent_{catalogue()};
  std::vector<fs::path> roots_;
};

// The Cache folder in the root goes for every profile. Live also loses the two Saved/Cache folders
// under local, Development the two under its root, and Test and Editor nothing more. The Config
// file next to a cache has to survive in all cases.
TEST_F(ClearCache, FoldersByProfile) {
  struct Case {
    std::string_view product;
    std::string_view slug;
    std::vector<bool> left;  // root Cache, local Orvalinde, local DED, root Orvalinde, root DED, Config
  };
  const Case cases[] = {
      {kLive, "live", {false, false, false, true, true, true}},
      {kDev, "dev", {false, true, true, false, false, true}},
      {kTest, "test", {false, true, true, true, true, true}},
      {kEditor, "editor", {false, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    install(c.product, c.slug);
    const auto files = fill(c.slug);
    const auto r = clear(c.product);
    ASSERT_EQ(r.status, 200) << c.slug << " " << r.body << agent_.log();
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(present(files), c.left) << c.slug;
    // `present` looks only at the file inside; this makes sure the folder itself is gone as well.
    EXPECT_FALSE(fs::exists(root(c.slug) / "Cache")) << c.slug;
    // The local folder would carry over to the next product, so it is dropped after each case.
    // After the last one this also leaves the request below the loop with no cache to find there.
    fs::remove_all(agent_.dir() / "local");
  }
  // Nothing there at all: still success.
  EXPECT_EQ(clear(kTest).status, 200);
}

// Covers links at two depths: inside a cache, to a folder and to a file, and in place of the cache
// folder itself. In each case the link has to go and its target has to keep its content.
TEST_F(ClearCache, LinksInsideACacheAreRemovedNotFollowed) {
  install(kLive, "live");
  const fs::path outside = agent_.dir() / "precious";
  testing_support::write_file(outside / "deep" / "save.dat", "mine");
  testing_support::write_file(outside / "top.dat", "mine too");
  fs::create_directories(root("live") / "Cache" / "sub");
  fs::create_directory_symlink(outside, root("live") / "Cache" / "sub" / "to-dir");
  fs::create_symlink(outside / "top.dat", root("live") / "Cache" / "to-file");
  // A Saved/Cache folder that is itself a link.
  fs::create_directories(agent_.dir() / "local" / "Orvalinde" / "Saved");
  fs::create_directory_symlink(outside / "deep", agent_.dir() / "local" / "Orvalinde" / "Saved" / "Cache");
  const auto r = clear(kLive);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(root("live") / "Cache"));
  // `symlink_status` looks at the link itself. A plain `exists` follows it, so a leftover link
  // whose target had been deleted would pass as removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(agent_.dir() / "local" / "Orvalinde" / "Saved" / "Cache")));
  EXPECT_EQ(testing_support::read_file(outside / "deep" / "save.dat"), "mine");
  EXPECT_EQ(testing_support::read_file(outside / "top.dat"), "mine too");
}

TEST_F(ClearCache, RefusalsAndFailures) {
  // Never installed: nothing touched.
  const auto files = fill("live");
  auto r = clear(kLive);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("product_not_installed", "install metadata missing for product " + std::string(kLive)));
  EXPECT_EQ(present(files), std::vector<bool>(files.size(), true));

  // The game runs (a copy of sleep at the entry point): refused, nothing removed.
  install(kLive, "live");
  fs::create_directories(root("live") / "Bin");
  // A real copy is needed, not a link: /proc/<pid>/exe gives the resolved path, which for a link
  // would be that of the system's sleep and not one inside the install.
  fs::copy_file("/bin/sleep", root("live") / "Bin" / "game");
  const pid_t game = agent_client::spawn({(root("live") / "Bin" / "game").string(), "30"}, {}, agent_.dir() / "game.err");
  // Asked only once the child runs the copy.
  std::error_code ec;
  // Until the child has executed the copy, its exe entry still names another program, and a clear
  // sent that early could find no game. An unreadable entry gives an empty path and so another
  // round; the wait ends after 500 rounds of 10 ms, about 5 s.
  for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(game) + "/exe", ec) != root("live") / "Bin" / "game"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The answer is kept and the child is killed and reaped before anything is compared, so a failed
  // expectation does not leave it running for its 30 seconds.
  r = clear(kLive);
  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("patcher_busy", "cannot clear cache while the game is running"));
  EXPECT_EQ(present(files), std::vector<bool>(files.size(), true));
  EXPECT_TRUE(agent_.log_shows("detected running game process via path scan"));
  // A refusal is an expected answer, so it must not show up in the log as an API error.
  EXPECT_EQ(agent_.log().find("duskline API error"), std::string::npos);
}

// Pins the order of work: the root's Cache goes before the registry is asked. The folders that
// depend on the profile need the product detail, so when that fails they are left alone and the
// request ends in an error with half the work done.
TEST(ClearCacheRegistry, UnreachableAfterTheRootCache) {
  auto cat = catalogue();
  // The failing route has to be in the catalogue before the agent is built from it, which is why
  // this test makes its own agent and does not use the fixture.
  cat["routes"] = {{"/v1/products/" + std::string(kLive), {{"status", 503}}}};
  catalogue_agent::Agent agent(cat);
  const fs::path root = agent.dir() / "games" / "live";
  catalogue_agent::Agent::write_marker(root, {{"product_id", kLive}, {"product_slug", "live"}, {"modules", json::array()}});
  agent.record_installs({root});
  testing_support::write_file(root / "Cache" / "x", "x");
  testing_support::write_file(agent.dir() / "local" / "Orvalinde" / "Saved" / "Cache" / "y", "y");
  const auto r = agent.send("POST", "/v1/products/" + std::string(kLive) + "/clear_cache", json::object());
  // The registry's 503 is not passed on; the caller sees 502 with a code of its own.
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(json::parse(r.body)["code"], "registry_unavailable");
  EXPECT_TRUE(json::parse(r.body)["detail"].get<std::string>().starts_with("fetching product detail for cache maintenance: ")) << r.body;
  EXPECT_FALSE(fs::exists(root / "Cache"));
  EXPECT_TRUE(fs::exists(agent.dir() / "local" / "Orvalinde" / "Saved" / "Cache" / "y"));
}

// LOCALAPPDATA wins over USERPROFILE, which stands in with AppData/Local added; with neither, Live
// has no folders. Development depends on the root alone, so an empty environment does not matter.
// The root's own Cache is not in these lists, as the empty ones for Test and Editor show.
TEST(ClearCacheFolders, ByProfileAndEnvironment) {
  using duskline::operations::maintenance::cache_directories;
  using duskline::registry_client::ProductProfile;
  using duskline::unreal_ini_config::local_app_data_dir;
  auto env_of = [](std::map<std::string, std::string> vars) {
    // The map is captured by copy because the returned lookup is used after `env_of` has ended and
    // its parameter is gone.
    return platform::EnvLookup([vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    });
  };
  struct Case {
    ProductProfile profile;
    std::map<std::string, std::string> env;
    std::vector<fs::path> folders;
  };
  const Case cases[] = {
      {ProductProfile::Live, {{"LOCALAPPDATA", "/L"}, {"USERPROFILE", "/U"}}, {"/L/Orvalinde/Saved/Cache", "/L/DED_Uvodud/Saved/Cache"}},
      {ProductProfile::Live, {{"USERPROFILE", "/U"}}, {"/U/AppData/Local/Orvalinde/Saved/Cache", "/U/AppData/Local/DED_Uvodud/Saved/Cache"}},
      {ProductProfile::Live, {}, {}},
      {ProductProfile::Development, {}, {"/G/Orvalinde/Saved/Cache", "/G/DED_Uvodud/Saved/Cache"}},
      {ProductProfile::Test, {{"LOCALAPPDATA", "/L"}}, {}},
      {ProductProfile::Editor, {{"LOCALAPPDATA", "/L"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_directories("/G", c.profile, local_app_data_dir(env_of(c.env))), c.folders);
}

}  // namespace clear_cache_test
