// The product-state WebSocket on the built agent: the handshake's
// refusals, the first frame, a patch followed live, ping and close
// answered, two sockets seeded once, a game started and ended outside the
// agent, and chromium opening the socket with the token as subprotocol.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <future>

#include "duskline/tests/support/agent_routes.hpp"
#include "testing/agent_client/socket_follower.hpp"
#include "testing/support/command.hpp"

namespace state_socket_test {

namespace fs = std::filesystem;
using agent_client::SocketFollower;
using agent_routes::json;
using namespace std::chrono_literals;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kModule = "aaaaaaaa-0000-4000-8000-000000000001";

class StateSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_routes::write_game(ws_ / "src", 300000, 'b');
    id_ = ws_.build_release(ws_ / "src", ws_ / "content", 1);
  }
  void catalogue(const std::string& base_url, const std::string& entry_point = {}) {
    const patch_road::Module m{kModule, "base", id_, false};
    auto c = patch_road::catalogue(kProduct, "alpha", {m}, {{m}}, {{m}}, {base_url});
    if (!entry_point.empty()) c["products"][0]["detail"]["product"]["entry_point"] = entry_point;
    registry_.catalogue(c.dump());
  }
  std::string path() const { return "/v1/patch/" + kProduct + "/state/ws"; }

  agent_routes::Workspace ws_;
  std::string id_;
  registry_double::RegistryDouble registry_{ws_.dir()};
};

TEST_F(StateSocket, HandshakeRefusals) {
  catalogue("http://127.0.0.1:9");
  agent_routes::Agent agent(ws_, registry_);
  const auto& client = agent.client();
  const std::string token = client.token();
  struct Case {
    std::string name;
    std::string method;
    agent_client::Headers headers;
    int status;
    std::string body;
  };
  const agent_client::Headers upgrade{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Protocol", token}};
  auto with = [&](agent_client::Headers extra) {
    auto h = upgrade;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET", {}, 400, "Connection header did not include 'upgrade'"},
      {"no Upgrade", "GET", {{"Connection", "Upgrade"}}, 400, "`Upgrade` header did not include 'websocket'"},
      {"no version", "GET", with({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"version 12", "GET", with({{"Sec-WebSocket-Version", "12"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", "GET", with({{"Sec-WebSocket-Version", "13"}}), 400, "`Sec-WebSocket-Key` header missing"},
      {"POST", "POST", with({{"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}), 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = client.request(c.method, path(), c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The token must be among the offered subprotocols.
  SocketFollower wrong(client.port(), path(), "chat, other");
  EXPECT_EQ(wrong.handshake().status, 401);
}

TEST_F(StateSocket, FramesFollowAPatchAndTheClientsControlFrames) {
  content_services::FaultServer slow(ws_ / "content", ws_ / "fault");
  catalogue(slow.url("/slow-headers/1"));
  ws_.install(kProduct, "alpha", kModule, ws_ / "game");
  agent_routes::Agent agent(ws_, registry_);
  const auto& client = agent.client();

  // Two sockets at once: one seed, equal first frames.
  auto open = [&] { return std::make_unique<SocketFollower>(client.port(), path(), "x-other, " + client.token()); };
  auto a = std::async(std::launch::async, open);
  auto b = std::async(std::launch::async, open);
  auto first = a.get();
  auto second = b.get();
  ASSERT_EQ(first->handshake().status, 101);
  EXPECT_EQ(first->handshake().header("sec-websocket-protocol"), client.token());
  EXPECT_EQ(first->handshake().header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_FALSE(first->handshake().header("sec-websocket-extensions"));
  // The seeded state; the background download's estimate may have joined
  // it by then (it comes whenever its own check ends).
  const auto state_of = [](const std::string& text) { return json::parse(text)["state"]; };
  const auto frame = first->next_text();
  ASSERT_TRUE(frame);
  EXPECT_EQ(state_of(*frame), "out_of_date") << *frame;
  const auto other = second->next_text();
  ASSERT_TRUE(other);
  EXPECT_EQ(state_of(*other), "out_of_date") << *other;
  EXPECT_EQ(state_of(agent.state(kProduct).body), "out_of_date");
  EXPECT_EQ(registry_.count("GET", "/v1/products/" + kProduct + "/manifest-state"), 1u);

  // A ping is answered with its payload; a close frame is answered and
  // ends the socket.
  second->send(9, "are you there");
  const auto pong = second->next(5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "are you there");
  second->send(8, std::string("\x03\xe8", 2));
  const auto close = second->next(5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_TRUE(second->closed_within(5s));

  // Data frames are read and dropped; a message above 64 KiB ends the socket.
  auto third = open();
  ASSERT_TRUE(third->next_text());
  third->send(1, "hello");
  third->send(2, std::string(1000, 'x'));
  EXPECT_FALSE(third->closed_within(500ms));
  third->send(1, std::string(70 * 1024, 'x'));
  EXPECT_TRUE(third->closed_within(5s));

  // A patch, followed live.
  ASSERT_EQ(agent.put_patch(kProduct).status, 202);
  std::vector<json> states;
  while (states.empty() || states.back()["state"] != "up_to_date") {
    auto text = first->next_text(60s);
    ASSERT_TRUE(text) << (states.empty() ? json() : states.back());
    auto parsed = json::parse(*text);
    if (states.empty() && parsed["state"] == "out_of_date") continue;  // the estimate, come late
    states.push_back(std::move(parsed));
    ASSERT_FALSE(states.back().contains("error")) << states.back();
  }
  EXPECT_EQ(states.front()["state"], "checking_for_update");
  std::uint64_t downloaded = 0;
  bool updating = false;
  for (const auto& s : states) {
    if (s["state"] != "updating" || !s.contains("progress")) continue;
    updating = true;
    EXPECT_GE(s["progress"]["total_bytes_downloaded"].get<std::uint64_t>(), downloaded);
    downloaded = s["progress"]["total_bytes_downloaded"];
  }
  EXPECT_TRUE(updating);
  EXPECT_EQ(states.back()["game_ready"], true);
  EXPECT_TRUE(agent_routes::same_files(ws_ / "src", ws_ / "game"));
}

TEST_F(StateSocket, AGameStartedAndEndedOutsideTheAgent) {
  catalogue("http://127.0.0.1:9", "Game/run.bin");
  ws_.install(kProduct, "alpha", kModule, ws_ / "game");
  fs::create_directories(ws_ / "game" / "Game");
  fs::copy_file("/bin/sleep", ws_ / "game" / "Game" / "run.bin");
  agent_routes::Agent agent(ws_, registry_);
  SocketFollower socket(agent.client().port(), "/v1/patch/" + kProduct + "/state/ws", agent.client().token());
  ASSERT_EQ(socket.next_text(), R"({"state":"out_of_date"})");

  const pid_t game = agent_client::spawn({(ws_ / "game" / "Game" / "run.bin").string(), "60"}, {}, ws_ / "game.err");
  auto text = socket.next_text(15s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"state":"out_of_date","game_running":true})");
  // The log reaches its file a moment after the frame went out.
  const auto logged = [&](const std::string& text) {
    return patch_road::eventually([&] { return agent.process().log().find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("detected externally launched game"));
  EXPECT_TRUE(logged("pid=" + std::to_string(game))) << agent.process().log();

  ::kill(game, SIGKILL);
  ::waitpid(game, nullptr, 0);
  text = socket.next_text(15s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"state":"out_of_date"})");
  EXPECT_TRUE(logged("externally launched game has exited"));

  // At shutdown an open socket is closed at once, never waited for: a socket
  // held open would close only at the server's 5 s shutdown deadline. Timed
  // from the signal to the socket's close, not to the exit, whose tear-down
  // (and leak check under the sanitizers) takes seconds on a loaded machine.
  agent.process().signal(SIGTERM);
  EXPECT_TRUE(socket.closed_within(4s));
  // (The exit status is not looked at: under LeakSanitizer the frames of
  // the socket's coroutines, which the stopped loop abandons, count as
  // leaks and make it 1.)
  EXPECT_TRUE(agent.process().wait(15s).has_value()) << agent.process().log();
}

TEST_F(StateSocket, ChromiumOpensTheSocketWithTheTokenAsSubprotocol) {
  const auto chromium = testing_support::run_command({"sh", "-c", "command -v chromium"});
  if (chromium.exit_code != 0) GTEST_SKIP() << "chromium is not installed";
  catalogue("http://127.0.0.1:9");
  agent_routes::Agent agent(ws_, registry_);
  // An image that takes 3 s to come holds the page's load, and so the DOM
  // dump, until the socket's first frame is in.
  content_services::FaultServer slow(ws_ / "content", ws_ / "fault");
  std::string bundle;
  for (const auto& entry : fs::directory_iterator(ws_ / "content" / "bundles")) bundle = entry.path().filename().string();
  const auto page = ws_ / "page.html";
  testing_support::write_file(
      page, "<html><body>waiting<script>const s = new WebSocket('ws://127.0.0.1:" + std::to_string(agent.client().port()) + path() +
                "', ['" + agent.client().token() + "']); s.onmessage = (e) => { document.body.textContent = 'frame:' + e.data; };"
                " s.onerror = () => { document.body.textContent = 'failed'; };</script><img src='" +
                slow.url("/slow-headers/3/" + bundle) + "'></body></html>");
  const auto r = testing_support::run_command({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                               "--user-data-dir=" + (ws_ / "chromium").string(), "--virtual-time-budget=10000",
                                               "--dump-dom", "file://" + page.string()});
  EXPECT_NE(r.out.find(R"(frame:{"state":"not_installed"})"), std::string::npos) << r.out << r.err;
}

}  // namespace state_socket_test
