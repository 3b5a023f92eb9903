// The background downloads on the built agent, through its API only: five
// installed products whose background module is pending, one agent across
// the steps. The first pass comes 20 s after start; later ones are woken by
// what the steps do (a completed download, a resume, a launch).
//   alpha  background content from nginx: downloaded, recorded, complete
//   gamma  never patched: its background waits for the foreground
//   delta  slow content: paused mid-download without a hold, resumed at
//          once and completed
//   phi    its content endpoint answers 404 (not retried): failed with the
//          error, and no request to the endpoint within the hold despite a
//          pause and a resume
//   eps    slow content: a launch makes its download yield and goes on; SIGINT
//          while its next session runs ends the agent with 0
#include <gtest/gtest.h>

#include <csignal>

#include "duskline/background_download/store.hpp"
#include "duskline/tests/support/agent_routes.hpp"
#include "testing/agent_client/socket_follower.hpp"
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
  std::vector<std::string> hd_urls;  // the background module's content
};

const char* const kGame = "Game/Binaries/OrvalindeGame";

json catalogue(const std::vector<Product>& products, const std::string& base_id, const std::string& hd_id,
               const std::string& base_url) {
  json all = json::array();
  for (const auto& p : products) {
    json detail = {{"product", {{"id", p.id}, {"slug", p.slug}, {"name", p.slug}, {"description", "D"}, {"product_profile", "Live"},
                                {"entry_point", kGame}}},
                   {"launch_args", {"--hold"}},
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
                                                     {{"endpoint_group_id", kHdGroup}, {"base_urls", p.hd_urls}}})}};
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

// The background states of a product's state frames from now on, until one
// is `last` (10 s at most); all of them, in order.
std::vector<std::string> background_states_until(agent_client::SocketFollower& socket, const std::string& last) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && (seen.empty() || seen.back() != last)) {
    const auto text = socket.next_text(1s);
    if (text) seen.push_back(background_state(json::parse(*text)));
    else if (socket.peer_closed()) break;
  }
  return seen;
}

TEST(BackgroundJourney, DownloadsWaitsPausesFailsYieldsToALaunchAndStopsOnSigint) {
  agent_routes::Workspace ws;
  agent_routes::write_game(ws / "src-base", 200000, 'b');
  fs::create_directories((ws / "src-base" / kGame).parent_path());
  fs::copy_file(testing_support::built_program("stand_in_program"), ws / "src-base" / kGame);
  testing_support::write_file(ws / "src-hd" / "Game" / "Paks" / "hd.pak", std::string(300000, 'h'));
  const auto base_id = ws.build_release(ws / "src-base", ws / "content", 1);
  const auto hd_id = ws.build_release(ws / "src-hd", ws / "content", 1);
  content_services::NginxServer nginx(ws / "content", ws / "nginx");
  content_services::FaultServer fault(ws / "content", ws / "fault");
  // phi's content endpoint answers 404 for everything: a failure the
  // download does not retry, so it fails at once.
  const std::string failing = "/status/404";
  const std::string kAlpha = "0a000000-0000-4000-8000-000000000001", kGamma = "0c000000-0000-4000-8000-000000000003", kDelta = "0d000000-0000-4000-8000-000000000004",
                    kPhi = "0f000000-0000-4000-8000-000000000006", kEps = "0e000000-0000-4000-8000-000000000005";
  const std::vector<Product> products = {{kAlpha, "alpha", {nginx.http_url("/")}},
                                         {kGamma, "gamma", {nginx.http_url("/")}},
                                         {kDelta, "delta", {fault.url("/slow-headers/1")}},
                                         {kPhi, "phi", {fault.url(failing)}},
                                         {kEps, "eps", {fault.url("/slow-headers/30")}}};
  registry_double::RegistryDouble registry(ws.dir());
  registry.catalogue(catalogue(products, base_id, hd_id, nginx.http_url("/")).dump());
  for (const auto& p : products) ws.install(p.id, p.slug, kBase, ws / p.slug);
  const auto hold_file = ws / "game-hold";
  agent_routes::Agent agent(ws, registry, {"STAND_IN_HOLD=" + hold_file.string()});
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

  // phi: its download fails with the error's code and chain, and the
  // product is held for 300 s.
  s = agent.wait_state(kPhi, [](const json& j) { return background_state(j) == "failed"; });
  ASSERT_EQ(background_state(s), "failed") << s.dump() << agent.process().log();
  EXPECT_EQ(s["background"]["error"]["code"], "download_failed") << s.dump();
  EXPECT_EQ(s["background"]["error"].value("message", ""),
            "Error importing manifests: http status 404 for " + fault.url(failing) + "/manifests/" + hd_id + ".manifest");
  EXPECT_FALSE(s["background"]["error"].contains("context"));
  const int requests = fault.hits_below(failing + "/");
  EXPECT_GT(requests, 0);
  // A pause and a resume wake the supervisor; its pass passes phi over
  // (nothing is asked of the failing endpoint) and starts eps.
  EXPECT_EQ(agent.client().request("DELETE", "/v1/patch/" + kPhi + "/background").status / 100, 2);
  EXPECT_EQ(agent.client().request("PUT", "/v1/patch/" + kPhi + "/background").status / 100, 2);

  // eps: a launch during its download makes it yield (`waiting`) and goes
  // on; the hold's release brings its next session at once.
  agent_client::SocketFollower eps_frames(agent.client().port(), "/v1/patch/" + kEps + "/state/ws", agent.client().token());
  ASSERT_EQ(eps_frames.handshake().status, 101);
  const auto before_launch = background_states_until(eps_frames, "downloading");
  ASSERT_FALSE(before_launch.empty());
  ASSERT_EQ(before_launch.back(), "downloading") << agent.process().log();
  EXPECT_EQ(fault.hits_below(failing + "/"), requests) << "phi is held";
  EXPECT_EQ(background_of(kPhi), "waiting") << "the resume's idle state, left alone by the held pass";
  testing_support::write_file(hold_file, "");
  // The game ends when its hold file goes, also when a step below fails.
  struct EndGame {
    fs::path hold;
    ~EndGame() { fs::remove(hold); }
  } end_game{hold_file};
  const auto launched = agent.client().request("POST", "/v1/launch/" + kEps, {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(launched.status, 200) << launched.body;
  EXPECT_EQ(launched.body, R"({"action":"launched"})");
  const auto yielded = background_states_until(eps_frames, "waiting");
  ASSERT_FALSE(yielded.empty());
  ASSERT_EQ(yielded.back(), "waiting") << ::testing::PrintToString(yielded) << agent.process().log();
  const auto next_session = background_states_until(eps_frames, "downloading");
  ASSERT_FALSE(next_session.empty());
  ASSERT_EQ(next_session.back(), "downloading") << ::testing::PrintToString(next_session) << agent.process().log();
  EXPECT_TRUE(agent.state_json(kEps).value("game_running", false));

  // SIGINT while eps's session runs.
  agent.process().signal(SIGINT);
  EXPECT_EQ(agent.process().wait(15s), 0) << agent.process().log();
}

}  // namespace background_journey_test
