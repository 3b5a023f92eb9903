// PUT /v1/patch/{id} on the built agent for a product with runtime
// dependencies a, b and c, their installers (the stand-in program's bytes)
// on the fault server: installing_dependencies with the announced sizes
// while a's installer runs (held), no pause meanwhile, b's 404 failing the
// request with only a recorded and c never fetched; with b served, a second
// patch skips a, runs b and c, then patches.
#include <gtest/gtest.h>

#include <sstream>

#include "duskline/runtime_dependencies/installer_process.hpp"
#include "duskline/tests/support/agent_routes.hpp"
#include "testing/support/command.hpp"

namespace patch_route_dependencies_test {

namespace fs = std::filesystem;
using agent_routes::has_status;
using agent_routes::json;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kModule = "aaaaaaaa-0000-4000-8000-000000000001";

std::vector<json> runs_in(const fs::path& record) {
  std::vector<json> out;
  if (!fs::exists(record)) return out;
  std::istringstream lines(testing_support::read_file(record));
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

json args_of(const json& run) { return json(std::vector<json>(run["argv"].begin() + 1, run["argv"].end())); }

TEST(PatchRouteDependencies, InstallsPendingDependenciesBeforeThePatch) {
  agent_routes::Workspace ws;
  agent_routes::write_game(ws / "src", 100000, 'b');
  const auto id = ws.build_release(ws / "src", ws / "content", 1);
  content_services::NginxServer nginx(ws / "content", ws / "nginx");
  const auto stand_in = testing_support::built_program("stand_in_program");
  fs::create_directories(ws / "installers" / "bundles");
  const auto serve = [&](const std::string& name) { fs::copy_file(stand_in, ws / "installers" / "bundles" / name); };
  serve("a.exe");
  serve("c.exe");
  content_services::FaultServer installers(ws / "installers", ws / "fault");
  const auto bytes = testing_support::read_file(stand_in);
  const auto digest = duskline::runtime_dependencies::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  const auto dependency = [&](const std::string& name, json args) {
    return json{{"id", name}, {"kind", "exe"}, {"version", "1.0"}, {"url", installers.url("/ok/" + name + ".exe")},
                {"hash", digest}, {"args", std::move(args)}};
  };
  const patch_road::Module m{kModule, "base", id, false};
  auto catalogue = patch_road::catalogue(kProduct, "alpha", {m}, {{m}}, {{m}}, {nginx.http_url("")});
  catalogue["products"][0]["detail"]["dependencies"] =
      json::array({dependency("a", {"/quiet", "/norestart", "--hold"}), dependency("b", json::array()), dependency("c", json::array())});
  registry_double::RegistryDouble registry(ws.dir());
  registry.catalogue(catalogue.dump());
  ws.install(kProduct, "alpha", kModule, ws / "game");
  const auto record = ws / "record.jsonl";
  const auto hold = ws / "hold";
  testing_support::write_file(hold, "");
  agent_routes::Agent agent(ws, registry, {"STAND_IN_RECORD=" + record.string(), "STAND_IN_HOLD=" + hold.string()});
  const auto workspace = ws.data_root() / "Work" / "RuntimeDependencies" / "alpha";
  const auto settings = ws.data_root() / "Metadata" / "alpha" / "alpha.product_settings.json";

  ASSERT_EQ(agent.put_patch(kProduct).status, 202);
  auto s = agent.wait_state(kProduct, [&](const json&) { return !runs_in(record).empty(); });
  // a's installer holds: the product installs dependencies, sized by the
  // HEAD answers (b's 404 announces nothing), and cannot be paused.
  s = agent.state_json(kProduct);
  ASSERT_TRUE(has_status(s, "installing_dependencies")) << s;
  EXPECT_EQ(s["progress"]["total_bytes_to_download"], 2 * bytes.size()) << s;
  auto refused = agent.delete_patch(kProduct);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("cannot pause while runtime dependencies are installing"), std::string::npos) << refused.body;
  EXPECT_TRUE(has_status(agent.state_json(kProduct), "installing_dependencies"));
  fs::remove(hold);

  s = agent.wait_state(kProduct, [](const json& j) { return has_status(j, "out_of_date") || has_status(j, "up_to_date"); });
  ASSERT_TRUE(has_status(s, "out_of_date")) << s;
  EXPECT_EQ(s["error"]["code"], "download_failed") << s;
  EXPECT_EQ(s["error"]["message"],
            "ensuring runtime dependencies before patch: runtime dependency 'b' download returned HTTP status 404")
      << s;
  auto runs = runs_in(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(args_of(runs[0]), (json{"/quiet", "/norestart", "--hold"}));
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), fs::canonical(workspace));
  auto recorded = json::parse(testing_support::read_file(settings))["dependencies"];
  EXPECT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded.contains("a")) << recorded;
  EXPECT_EQ(installers.hits("/ok/c.exe"), 0);
  EXPECT_FALSE(fs::exists(ws / "game" / "Game")) << "no patch after a failed dependency";

  // With b served: a is recorded and skipped, b and c run, then the patch.
  serve("b.exe");
  ASSERT_EQ(agent.put_patch(kProduct).status, 202);
  s = agent.wait_state(kProduct, [](const json& j) { return has_status(j, "up_to_date") || j.contains("error"); });
  ASSERT_TRUE(has_status(s, "up_to_date")) << s << agent.process().log();
  runs = runs_in(record);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(installers.hits("/ok/a.exe"), 1);
  EXPECT_EQ(json::parse(testing_support::read_file(settings))["dependencies"].size(), 3u);
  EXPECT_TRUE(agent_routes::same_files(ws / "src", ws / "game"));
  // The agent writes its log a moment after the work it tells of.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (agent.process().log().find("runtime dependency already marked installed in product settings") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(agent.process().log().find("runtime dependency already marked installed in product settings"), std::string::npos);
}

}  // namespace patch_route_dependencies_test
