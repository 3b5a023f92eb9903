// The background downloads on the built agent, through its API only: four
// installed products whose background module is pending, one agent across
// the steps. The first pass comes 20 s after start; later ones are woken by
// what the steps do (a completed download, a resume).
//   alpha  background content from nginx: downloaded, recorded, complete
//   gamma  never patched: its background waits for the foreground
//   delta  slow content: paused mid-download without a hold, resumed at
//          once and completed
//   eps    slow content: SIGINT while its session runs ends the agent with 0
#include <gtest/gtest.h>

#include <csignal>

#include "duskline/background_download/store.hpp"
#include "duskline/tests/support/agent_routes.hpp"
#include "testing/support/temp_dir.hpp"

namespace background_journey_test {

namespace fs = std::filesystem;
using agent_routes::has_status;
using agent_routes::json;
using namespace std::chrono_literals;

const std::string kBase = "aaaaaaaa-0000-4000-8000-0000000000b1";
const std::string kHd = "aaaaaaaa-0000-4000-8000-0000000000c2";
const std::string kBaseGroup = "99999999-0000-4000-8000-000000000001";
const std::string kHdGroup = "99999999-0000-4000-8000-000000000002";

struct Product {
  std::string id;
  std::string slug;
  std::string hd_url;  // the background module's content
};

json catalogue(const std::vector<Product>& products, const std::string& base_id, const std::string& hd_id,
               const std::string& base_url) {
  json all = json::array();
  for (const auto& p : products) {
    json detail = {{"product", {{"id", p.id}, {"slug", p.slug}, {"name", p.slug}, {"description", "D"}, {"product_profile", "Live"}}},
                   {"modules", json::array({{{"module_id", kBase}, {"module_slug", "base"}, {"name", "base"}, {"description", "d"}},
                                            {{"module_id", kHd}, {"module_slug", "hd"}, {"name", "hd"}, {"description", "d"},
                                             {"background", true}}})}};
    json resolve = {{"product_id", p.id},
                    {"product_slug", p.slug},
                    {"product_profile", "Live"},
                    {"modules", json::array({{{"module_id", kBase}, {"module_slug", "base"}, {"manifest_id", base_id},
                                              {"endpoint_group_id", kBaseGroup}},
                                             {{"module_id", kHd}, {"module_slug", "hd"}, {"manifest_id", hd_id},
                                              {"endpoint_group_id", kHdGroup}, {"background", true}}})},
                    {"endpoint_groups", json::array({{{"endpoint_group_id", kBaseGroup}, {"base_urls", {base_url}}},
                                                     {{"endpoint_group_id", kHdGroup}, {"base_urls", {p.hd_url}}}})}};
    json state = {{"product_id", p.id},
                  {"modules", json::array({{{"module_id", kBase}, {"module_slug", "base"}, {"active_manifest_id", base_id}},
                                           {{"module_id", kHd}, {"module_slug", "hd"}, {"active_manifest_id", hd_id},
                                            {"background", true}}})}};
    all.push_back({{"id", p.id}, {"detail", detail}, {"resolve", resolve}, {"manifest_state", state}});
  }
  return {{"products", all}};
}

std::string background_state(const json& state) {
  return state.contains("background") ? state["background"].value("state", "") : "";
}

TEST(BackgroundJourney, DownloadsWaitsPausesResumesAndStopsOnSigint) {
  agent_routes::Workspace ws;
  agent_routes::write_game(ws / "src-base", 200000, 'b');
  testing_support::write_file(ws / "src-hd" / "Game" / "Paks" / "hd.pak", std::string(300000, 'h'));
  const auto base_id = ws.build_release(ws / "src-base", ws / "content", 1);
  const auto hd_id = ws.build_release(ws / "src-hd", ws / "content", 1);
  content_services::NginxServer nginx(ws / "content", ws / "nginx");
  content_services::FaultServer fault(ws / "content", ws / "fault");
  const std::string kAlpha = "0a000000-0000-4000-8000-000000000001", kGamma = "0c000000-0000-4000-8000-000000000003", kDelta = "0d000000-0000-4000-8000-000000000004",
                    kEps = "0e000000-0000-4000-8000-000000000005";
  const std::vector<Product> products = {{kAlpha, "alpha", nginx.http_url("/")},
                                         {kGamma, "gamma", nginx.http_url("/")},
                                         {kDelta, "delta", fault.url("/slow-headers/1")},
                                         {kEps, "eps", fault.url("/slow-headers/30")}};
  registry_double::RegistryDouble registry(ws.dir());
  registry.catalogue(catalogue(products, base_id, hd_id, nginx.http_url("/")).dump());
  for (const auto& p : products) ws.install(p.id, p.slug, kBase, ws / p.slug);
  agent_routes::Agent agent(ws, registry);
  auto background_of = [&](const std::string& id) { return background_state(agent.state_json(id)); };

  // gamma's state is read (the agent keeps it from then on) but never patched.
  ASSERT_TRUE(has_status(agent.state_json(kGamma), "out_of_date"));
  // The foregrounds first; all within the first 20 s.
  for (const auto& p : products) {
    if (p.id == kGamma) continue;
    ASSERT_EQ(agent.put_patch(p.id).status, 202);
    const auto s = agent.wait_state(p.id, [](const json& j) { return has_status(j, "up_to_date") || has_status(j, "out_of_date"); });
    ASSERT_TRUE(has_status(s, "up_to_date")) << s.dump() << agent.process().log();
  }

  // alpha: the first pass downloads it.
  auto s = agent.wait_state(kAlpha, [](const json& j) { return background_state(j) == "complete"; });
  ASSERT_EQ(s["background"], json({{"state", "complete"}})) << agent.process().log();
  EXPECT_FALSE(s.contains("download")) << "the pass is closed";
  EXPECT_TRUE(agent_routes::same_files(ws / "src-hd", ws / "alpha"));
  EXPECT_TRUE(agent_routes::same_files(ws / "src-base", ws / "alpha"));
  const auto record = duskline::background_download::store::load_file(
      platform::posix_file_system(), *duskline::background_download::store::record_path(ws.data_root(), "alpha"));
  ASSERT_TRUE(record && *record);
  ASSERT_EQ((*record)->modules.size(), 1u);
  EXPECT_EQ((*record)->modules[0].manifest_id, (*record)->modules[0].pinned_manifest_id);
  EXPECT_EQ((*record)->modules[0].pinned_manifest_id, hd_id);
  EXPECT_FALSE((*record)->download_pass);

  // The completed download brings the next pass at once: gamma waits for
  // its foreground, delta starts.
  s = agent.wait_state(kDelta, [](const json& j) { return background_state(j) == "downloading"; });
  ASSERT_EQ(background_state(s), "downloading") << s.dump() << agent.process().log();
  EXPECT_EQ(background_of(kGamma), "waiting");

  // delta paused mid-download: it yields, without a hold; resumed, a session starts at once.
  EXPECT_EQ(agent.client().request("DELETE", "/v1/patch/" + kDelta + "/background").status / 100, 2);
  EXPECT_EQ(background_of(kDelta), "paused");
  EXPECT_EQ(agent.client().request("PUT", "/v1/patch/" + kDelta + "/background").status / 100, 2);
  s = agent.wait_state(kDelta, [](const json& j) { return background_state(j) == "complete"; });
  ASSERT_EQ(background_state(s), "complete") << s.dump() << agent.process().log();
  EXPECT_TRUE(agent_routes::same_files(ws / "src-hd", ws / "delta"));

  // eps: its session runs when SIGINT comes.
  s = agent.wait_state(kEps, [](const json& j) { return background_state(j) == "downloading"; });
  ASSERT_EQ(background_state(s), "downloading") << s.dump();
  agent.process().signal(SIGINT);
  EXPECT_EQ(agent.process().wait(15s), 0) << agent.process().log();
}

}  // namespace background_journey_test
