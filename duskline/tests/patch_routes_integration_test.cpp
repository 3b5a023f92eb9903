// The patch control and update check routes on the built agent, only
// through HTTP: a release served by nginx (or by the fault server, slowed
// down so that each status lasts long enough to act in), the registry
// double's catalogue, installs written by the test.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "duskline/tests/support/agent_routes.hpp"
#include "testing/agent_client/socket_follower.hpp"

namespace patch_routes_test {

namespace fs = std::filesystem;
using agent_routes::has_status;
using agent_routes::json;
using namespace std::chrono_literals;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kSecond = "1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kUnknown = "9a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kModule = "aaaaaaaa-0000-4000-8000-000000000001";
const agent_client::Headers kJson{{"Content-Type", "application/json"}};

// One catalogue of several products, each with the one module at `id`.
json catalogue(const std::vector<std::pair<std::string, std::string>>& products, const std::string& id, const std::string& base_url) {
  json all = json::array();
  const patch_road::Module m{kModule, "base", id, false};
  for (const auto& [product, slug] : products)
    all.push_back(patch_road::catalogue(product, slug, {m}, {{m}}, {{m}}, {base_url})["products"][0]);
  return {{"products", all}};
}

std::size_t bundle_requests(const content_services::NginxServer& nginx) {
  std::size_t n = 0;
  for (const auto& line : nginx.access_log_lines())
    if (line.find("/bundles/") != std::string::npos) ++n;
  return n;
}

class PatchRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_routes::write_game(ws_ / "src", 300000, 'b');
    id_ = ws_.build_release(ws_ / "src", ws_ / "content", 1);
  }
  fs::path root(const std::string& name) const { return ws_ / name; }

  agent_routes::Workspace ws_;
  std::string id_;
  registry_double::RegistryDouble registry_{ws_.dir()};
};

// Each request for content waits a second, so the preparation (the
// manifest) keeps checking_for_update and the download keeps updating
// long enough to pause in.
TEST_F(PatchRoutes, PatchPausedResumedAndRepaired) {
  content_services::FaultServer slow(ws_ / "content", ws_ / "fault");
  registry_.catalogue(catalogue({{kProduct, "alpha"}}, id_, slow.url("/slow-headers/1")).dump());
  ws_.install(kProduct, "alpha", kModule, root("game"));
  agent_routes::Agent agent(ws_, registry_);

  // The install's module has no manifest yet: out of date at once.
  {
    const auto s = agent.state_json(kProduct);
    EXPECT_TRUE(agent_routes::out_of_date_at_most_estimated(s)) << s;
  }
  // Body rules: a type that is not JSON, and an empty JSON body.
  EXPECT_EQ(agent.put_patch(kProduct, {{"Content-Type", "text/plain"}}, "x").status, 415);
  EXPECT_EQ(agent.put_patch(kProduct, kJson, "").status, 400);
  {
    const auto s = agent.state_json(kProduct);
    EXPECT_TRUE(agent_routes::out_of_date_at_most_estimated(s)) << s;
  }

  // Without a content type the body is not read.
  auto r = agent.put_patch(kProduct, {}, R"({"repair":true})");
  ASSERT_EQ(r.status, 202) << r.body << agent.process().log();
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"state":"checking_for_update"})");
  // While it runs, another PUT starts nothing and answers the state.
  r = agent.put_patch(kProduct, kJson, R"({"repair":true})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(json::parse(r.body)["state"], "checking_for_update");

  auto s = agent.wait_state(kProduct, [](const json& j) { return !has_status(j, "checking_for_update"); });
  ASSERT_TRUE(has_status(s, "updating")) << s;
  r = agent.delete_patch(kProduct);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"state":"canceling"})");
  s = agent.wait_state(kProduct, [](const json& j) { return !has_status(j, "canceling"); });
  EXPECT_TRUE(has_status(s, "paused")) << s;
  EXPECT_FALSE(s.contains("error")) << s;
  // Paused is idle: DELETE changes nothing, PUT resumes.
  r = agent.delete_patch(kProduct);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has_status(json::parse(r.body), "paused"));
  r = agent.put_patch(kProduct);
  ASSERT_EQ(r.status, 202);
  EXPECT_TRUE(has_status(json::parse(r.body), "checking_for_update"));
  s = agent.wait_state(kProduct, [](const json& j) { return has_status(j, "up_to_date") || j.contains("error"); });
  ASSERT_TRUE(has_status(s, "up_to_date")) << s << agent.process().log();
  EXPECT_EQ(s["game_ready"], true);
  EXPECT_TRUE(agent_routes::same_files(ws_ / "src", root("game")));

  // A repair (an unknown member ignored) restores a damaged file.
  testing_support::write_file(root("game") / "Game" / "Data" / "b.bin", "damaged");
  r = agent.put_patch(kProduct, kJson, R"({"repair":true,"other":1})");
  ASSERT_EQ(r.status, 202) << r.body;
  s = agent.wait_state(kProduct, [](const json& j) { return has_status(j, "up_to_date") || j.contains("error"); });
  ASSERT_TRUE(has_status(s, "up_to_date")) << s;
  EXPECT_TRUE(agent_routes::same_files(ws_ / "src", root("game")));
}

TEST_F(PatchRoutes, TwentyConcurrentPutsStartOnePatch) {
  content_services::NginxServer nginx(ws_ / "content", ws_ / "nginx", std::nullopt, /*access_log=*/true);
  registry_.catalogue(catalogue({{kProduct, "alpha"}, {kSecond, "beta"}}, id_, nginx.http_url("")).dump());
  ws_.install(kProduct, "alpha", kModule, root("game"));
  ws_.install(kSecond, "beta", kModule, root("other"));
  agent_routes::Agent agent(ws_, registry_);
  // Every frame of the product's state socket, until the patch has ended.
  agent_client::SocketFollower socket(agent.client().port(), "/v1/patch/" + kProduct + "/state/ws", agent.client().token());
  ASSERT_TRUE(socket.next_text());
  auto frames = std::async(std::launch::async, [&] {
    std::vector<json> seen;
    while (auto text = socket.next_text(60s)) {
      seen.push_back(json::parse(*text));
      if (seen.back()["state"] == "up_to_date" || seen.back().contains("error")) break;
    }
    return seen;
  });

  std::vector<std::future<agent_client::Response>> puts;
  for (int i = 0; i < 20; ++i) puts.push_back(std::async(std::launch::async, [&] { return agent.put_patch(kProduct); }));
  for (auto& put : puts) {
    const auto r = put.get();
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_FALSE(json::parse(r.body).contains("error")) << r.body;
  }
  auto s = agent.wait_state(kProduct, [](const json& j) { return has_status(j, "up_to_date") || j.contains("error"); });
  ASSERT_TRUE(has_status(s, "up_to_date")) << s << agent.process().log();
  EXPECT_TRUE(agent_routes::same_files(ws_ / "src", root("game")));
  EXPECT_EQ(agent.process().log().find("patch request failed"), std::string::npos) << agent.process().log();
  const auto seen = frames.get();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["state"], "up_to_date");
  for (const auto& frame : seen) EXPECT_FALSE(frame.contains("error")) << frame;
  const auto concurrent = bundle_requests(nginx);

  // One PUT of the same release elsewhere: the bundles one update takes.
  ASSERT_EQ(agent.put_patch(kSecond).status, 202);
  s = agent.wait_state(kSecond, [](const json& j) { return has_status(j, "up_to_date") || j.contains("error"); });
  ASSERT_TRUE(has_status(s, "up_to_date")) << s;
  EXPECT_GT(concurrent, 0u);
  EXPECT_LE(concurrent, bundle_requests(nginx) - concurrent);
}

TEST_F(PatchRoutes, IdleProductsAndBackgroundRoutes) {
  registry_.catalogue(catalogue({{kProduct, "alpha"}}, id_, "http://127.0.0.1:9").dump());
  agent_routes::Agent agent(ws_, registry_);
  // No state entry: DELETE answers the default state and creates none, so
  // the first GET seeds the product: not listed, not installed, and the
  // registry is not asked.
  auto r = agent.delete_patch(kUnknown);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"state":"out_of_date"})");
  EXPECT_EQ(agent.state_json(kUnknown), json({{"state", "not_installed"}}));
  EXPECT_EQ(registry_.count("GET", "/v1/products/" + kUnknown + "/manifest-state"), 0u);
  EXPECT_EQ(agent.delete_patch(kUnknown).body, R"({"state":"not_installed"})");

  for (int i = 0; i < 2; ++i) {
    r = agent.client().request("DELETE", "/v1/patch/" + kUnknown + "/background");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"state":"not_installed"})");
  }
  r = agent.client().request("PUT", "/v1/patch/" + kUnknown + "/background");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(agent.client().request("PUT", "/v1/patch/" + kUnknown + "/background").status, 200);
  EXPECT_EQ(agent.client().request("PUT", "/v1/patch/not-a-uuid").status, 400);

  // A product the agent never heard of: accepted, then its error shows.
  r = agent.put_patch(kSecond);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"state":"checking_for_update"})");
  const auto s = agent.wait_state(kSecond, [](const json& j) { return j.contains("error"); });
  EXPECT_EQ(s["state"], "out_of_date") << s;
  EXPECT_EQ(s["error"]["code"], "product_not_installed") << s;
}

// Requests are held where the test must act (the content at a gate of the
// fault server, a registry path), so that each step lands where it should
// however slowly the machine runs.
TEST_F(PatchRoutes, UpdateCheck) {
  content_services::FaultServer content(ws_ / "content", ws_ / "fault");
  registry_.catalogue(catalogue({{kProduct, "alpha"}}, id_, content.url("/gate/content")).dump());
  ws_.install(kProduct, "alpha", kModule, root("game"));
  agent_routes::Agent agent(ws_, registry_);

  EXPECT_EQ(agent.client().request("POST", "/v1/check", kJson, "{}").status, 422);
  // Not installed: the coded error, and the state says it.
  auto r = agent.check(kUnknown);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json::parse(r.body)["code"], "product_not_installed") << r.body;
  auto s = agent.state_json(kUnknown);
  EXPECT_EQ(s["state"], "out_of_date");
  EXPECT_EQ(s["error"]["code"], "product_not_installed");
  EXPECT_EQ(s["error"]["message"], "install metadata missing for product " + kUnknown);

  // During the patch a check is refused and the patch goes on.
  ASSERT_TRUE(content.close_gate("content"));
  ASSERT_EQ(agent.put_patch(kProduct).status, 202);
  r = agent.check(kProduct);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"code":"patcher_busy","detail":"cannot check for updates while an operation is in progress"})");
  ASSERT_TRUE(content.open_gate("content"));
  s = agent.wait_state(kProduct, [](const json& j) { return has_status(j, "up_to_date") || j.contains("error"); });
  ASSERT_TRUE(has_status(s, "up_to_date")) << s;

  // Current: nothing to do, no estimate.
  r = agent.check(kProduct);
  ASSERT_EQ(r.status, 200) << r.body;
  // The id of the merged target manifest: 16 upper-case hex digits.
  const auto id = json::parse(r.body)["manifest_id"].get<std::string>();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"manifest_id", id}, {"has_plan", false}, {"has_repair", false},
                                            {"download_estimate_compressed_bytes", 0}, {"download_estimate_uncompressed_bytes", 0}})
                        .dump());
  EXPECT_EQ(agent.state_json(kProduct), json({{"state", "up_to_date"}}));

  // A file gone: out of date, with what the check says it takes.
  fs::remove(root("game") / "Game" / "Data" / "b.bin");
  r = agent.check(kProduct);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = json::parse(r.body);
  EXPECT_TRUE(answer["has_repair"] == true || answer["download_estimate_compressed_bytes"].get<std::int64_t>() > 0) << r.body;
  s = agent.state_json(kProduct);
  EXPECT_EQ(s["state"], "out_of_date") << s;
  if (answer["download_estimate_compressed_bytes"].get<std::int64_t>() > 0) {
    EXPECT_EQ(s["download_estimate"]["compressed_bytes"], answer["download_estimate_compressed_bytes"]);
    EXPECT_EQ(s["download_estimate"]["uncompressed_bytes"], answer["download_estimate_uncompressed_bytes"]);
  }

  // A pause while the check prepares: the registry holds its product
  // request.
  const auto product_path = "/v1/products/" + kProduct;
  registry_.hold(product_path, true);
  const auto asked = registry_.count("GET", product_path);
  auto pending = std::async(std::launch::async, [&] { return agent.check(kProduct); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (registry_.count("GET", product_path) == asked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(registry_.count("GET", product_path), asked) << agent.process().log();
  EXPECT_TRUE(has_status(agent.state_json(kProduct), "checking_for_update"));
  EXPECT_EQ(agent.delete_patch(kProduct).status, 200);
  registry_.hold(product_path, false);
  r = pending.get();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, R"({"code":"cancelled","detail":"patcher request was paused"})");
  EXPECT_EQ(agent.state_json(kProduct), json({{"state", "paused"}}));
}

}  // namespace patch_routes_test
