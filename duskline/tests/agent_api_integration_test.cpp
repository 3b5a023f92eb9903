// The API frame of the built agent, from outside the process: route answers,
// JSON body rejections, the cross-origin layer, the request log in the
// agent's log file, and the listener under abuse.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "testing/agent_client/agent_client.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_client::ApiClient;
using agent_client::Response;

// Each test gets an agent process of its own on a temporary folder. The members are declared in
// the order they depend on each other, so they are destroyed in reverse: client, agent, launcher,
// and the folder last.
class AgentApi : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_.emplace(dir_.path());
    // The launcher has to exist by now, because the agent is given its pid.
    agent_.emplace(dir_.path(), launcher_->pid());
    const auto port = agent_->wait_ready();
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an empty
    // client_.
    ASSERT_TRUE(port) << agent_->log();
    client_.emplace(*port, agent_->token());
  }

  // The log lines that hold `message`, once at least `count` are there (the
  // log is written by its own thread), or what there is after 5 s.
  std::vector<std::string> log_lines(std::string_view message, std::size_t count = 0) const {
    // With a count of 0 the loop does not run and the log is read once. Otherwise up to 500
    // rereads, 10 ms apart, make up the 5 s. Too few lines are returned rather than reported, so
    // callers check the size themselves.
    auto lines = log_lines_now(message);
    for (int i = 0; i < 500 && lines.size() < count; ++i) {
      std::this_thread::sleep_for(10ms);
      lines = log_lines_now(message);
    }
    return lines;
  }
  std::vector<std::string> log_lines_now(std::string_view message) const {
    std::vector<std::string> out;
    const auto log = agent_->log();
    std::size_t pos = 0;
    while (pos < log.size()) {
      const auto end = log.find('\n', pos);
      // The text after the last newline counts as a line too, so a line still being written can be
      // returned cut short.
      const auto line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (line.find(message) != std::string::npos) out.push_back(line);
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }

  testing_support::TempDir dir_;
  std::optional<agent_client::StandInLauncher> launcher_;
  std::optional<agent_client::AgentProcess> agent_;
  std::optional<ApiClient> client_;
};

const agent_client::Headers kJson{{"Content-Type", "application/json"}};

// Builds a valid body of exactly `size` bytes. The frame with an empty token is 21 bytes long, so
// a size of 2,097,152 gives a token of 2,097,131 letters. A size below 21 would wrap the unsigned
// subtraction.
std::string auth_body(std::size_t size) {
  const std::string frame = R"({"registry_token":""})";
  return R"({"registry_token":")" + std::string(size - frame.size(), 'k') + "\"}";
}

TEST_F(AgentApi, AuthBodyRejections) {
  auto& c = *client_;
  const auto plain = "text/plain; charset=utf-8";
  struct Case {
    agent_client::Headers headers;
    std::string body;
    int status;
    std::string text;  // the answer's start
    const char* type;
  };
  // The two long bodies sit on either side of the limit: 2 MiB is accepted and one byte more gets
  // 413. The blank token is well-formed JSON, its \n being a JSON escape, so it passes the parser
  // and is refused afterwards with a JSON error instead of plain text.
  const Case cases[] = {
      {kJson, R"({"registry_token":"tok-1"})", 200, R"({"success":true})", "application/json"},
      {{{"Content-Type", "application/vnd.x+json; charset=utf-8"}}, R"({"registry_token":"tok-2","x":1})", 200,
       R"({"success":true})", "application/json"},
      {kJson, auth_body(2'097'152), 200, R"({"success":true})", "application/json"},
      {kJson, auth_body(2'097'153), 413, "Failed to buffer the request body: length limit exceeded", plain},
      {kJson, R"({"registry_token":"a","registry_token":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `registry_token`", plain},
      {kJson, "{}", 422, "Failed to deserialize the JSON body into the target type: missing field `registry_token`", plain},
      {kJson, R"({"registry_token":)", 400, "Failed to parse the request body as JSON: ", plain},
      {kJson, R"({"registry_token":" \n "})", 422, R"({"code":"invalid_request","detail":"registry_token must not be empty"})",
       "application/json"},
      {{{"Content-Type", "text/plain"}}, R"({"registry_token":"t"})", 415,
       "Expected request with `Content-Type: application/json`", plain},
  };
  for (const auto& k : cases) {
    const auto r = c.request("POST", "/v1/auth", k.headers, k.body);
    EXPECT_EQ(r.status, k.status) << k.body.substr(0, 60);
    EXPECT_TRUE(r.body.starts_with(k.text)) << r.body;
    EXPECT_EQ(r.header("content-type"), k.type) << k.body.substr(0, 60);
  }
  // 415 while 3 MiB are announced and none sent: the answer comes at once,
  // and the connection closes, so no unread byte is taken for a request.
  const int fd = agent_client::connect_to(c.port());
  // The announced 3 MiB is also over the 2 MiB limit, so a 415 here shows that the content type
  // decides before the length does.
  const std::string head = "POST /v1/auth HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port()) +
                           "\r\nAuthorization: Bearer " + c.token() +
                           "\r\nContent-Type: text/plain\r\nContent-Length: 3145728\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto r = agent_client::read_response(fd, 5s);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.header("connection"), "close");
  // These bytes fall inside the body announced above. An agent that answered 415 and then went on
  // reading requests from the same connection would answer them with 200. The send may fail
  // because the connection is already closed, so its result is not checked.
  const std::string smuggled = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port()) +
                               "\r\nAuthorization: Bearer " + c.token() + "\r\n\r\n";
  ::send(fd, smuggled.data(), smuggled.size(), MSG_NOSIGNAL);
  EXPECT_EQ(agent_client::read_response(fd, 3s).status, 0);  // never answered as a request of its own
  ::close(fd);

  // Seven is the six refused rows of the table plus the raw 415; the three accepted rows add none.
  // Waiting for them also gives the log thread time to catch up before the log is searched for
  // tokens.
  EXPECT_EQ(log_lines("duskline HTTP request rejected", 7).size(), 7u) << agent_->log();
  const auto log = agent_->log();
  // Eight k's match any longer piece of the token from auth_body, so a shortened copy in the log
  // would be found too.
  for (const char* token : {"tok-1", "tok-2", "kkkkkkkk"}) EXPECT_EQ(log.find(token), std::string::npos) << token;
}

TEST_F(AgentApi, DiskSpaceOfAFolderStillToBeCreated) {
  auto& c = *client_;
  const fs::path build(ORV_BINARY_DIR);
  // The pid keeps the name apart from that of another test process running at the same time.
  const auto missing = build / ("disk-space-" + std::to_string(::getpid())) / "one" / "two";
  const auto r = c.request("POST", "/v1/available-disk-space", kJson, nlohmann::json{{"path", missing.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Two levels up from "two" is the disk-space folder itself, the topmost one missing. If it is
  // still absent, the request created nothing on the way.
  EXPECT_FALSE(fs::exists(missing.parent_path().parent_path()));
  struct statvfs s {};
  ASSERT_EQ(::statvfs(build.c_str(), &s), 0);
  const auto json = nlohmann::json::parse(r.body);
  ASSERT_EQ(json.size(), 2u);
  // nlohmann::json sorts its keys, so begin() is available_bytes whatever order the agent wrote.
  // Together with the size of 2 and the total_bytes lookup this pins both names.
  EXPECT_EQ(json.begin().key(), "available_bytes");
  // f_blocks counts units of f_frsize: 1000 blocks of 4096 bytes are 4,096,000 bytes. The cast
  // comes before the multiplication so that it is done in 64 bits. The total does not move with
  // use, so it is compared exactly.
  EXPECT_EQ(json["total_bytes"].get<std::uint64_t>(), static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize);
  // Other work on the machine may write meanwhile.
  const auto free_now = static_cast<double>(static_cast<std::uint64_t>(s.f_bfree) * s.f_frsize);
  // f_bfree includes the blocks reserved for privileged users, which f_bavail leaves out. The 512
  // MiB tolerance applies to the difference in either direction.
  EXPECT_NEAR(json["available_bytes"].get<double>(), free_now, 512.0 * 1024 * 1024);

  // An empty string has the right type and fails only when the path is resolved, hence 500 with a
  // code. The number 7 already fails the type check of the body, hence 422.
  const auto empty = c.request("POST", "/v1/available-disk-space", kJson, R"({"path":""})");
  EXPECT_EQ(empty.status, 500);
  EXPECT_TRUE(empty.body.starts_with(R"({"code":"path_invalid","detail":"cannot resolve path: )")) << empty.body;
  EXPECT_EQ(c.request("POST", "/v1/available-disk-space", kJson, R"({"path":7})").status, 422);
}

// Xvfb on a display number it picks itself; stopped on destruction.
class VirtualDisplay {
 public:
  // Hands Xvfb the write end of a pipe, on which it reports the display number it chose. If the
  // pipe, the fork or the exec fails, or nothing arrives within 10 s, name_ stays empty, so the
  // user of the class must check name().
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // pipe() sets no close-on-exec flag, so the descriptor stays open under the same number in
      // Xvfb.
      const std::string fd = std::to_string(fds[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now. If Xvfb exits early, the read therefore
    // reports end of file at once instead of leaving poll to run out its 10 s.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char buf[32];
    // The number may arrive in pieces, so it is gathered up to the newline: "9" and then "9\n"
    // give "99" and the name ":99".
    while (::poll(&p, 1, 10'000) > 0) {
      const auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    // The check matters because pid_ is -1 when no process was forked, and kill(-1) would signal
    // every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and reap the same pid a second time.
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST_F(AgentApi, DisplaysWithoutAndWithAnXServer) {
  const auto none = client_->request("GET", "/v1/displays");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, R"({"code":"internal_error","detail":"no primary display found"})");
  EXPECT_EQ(agent_->log().find("duskline API error"), std::string::npos);

  // A process gets its environment when it starts, so the fixture's agent cannot be given a
  // display later; a second agent with its own folder and launcher is needed. The display is
  // declared first and so outlives that agent.
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing_support::TempDir dir;
  agent_client::StandInLauncher launcher(dir.path());
  agent_client::AgentOptions options;
  options.extra_env = {"DISPLAY=" + display.name()};
  agent_client::AgentProcess agent(dir.path(), launcher.pid(), options);
  const auto port = agent.wait_ready();
  ASSERT_TRUE(port) << agent.log();
  const auto r = ApiClient(*port, agent.token()).request("GET", "/v1/displays");
  ASSERT_EQ(r.status, 200) << r.body;
  // ordered_json keeps the keys as they were sent, so the comparison below also checks their
  // order; plain json would sort them.
  const auto json = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"gpu", "driver_version", "monitor", "current", "resolutions"}));
  EXPECT_TRUE(json["gpu"].is_string() && !json["gpu"].get<std::string>().empty()) << r.body;
  EXPECT_TRUE(json["driver_version"].is_null());
  EXPECT_TRUE(json["monitor"].is_string()) << r.body;
  // The width and height are those of the -screen argument that VirtualDisplay passes to Xvfb.
  EXPECT_EQ(json["current"].dump(), R"({"width":1920,"height":1080,"refresh_rate":0})") << r.body;
  EXPECT_EQ(json["resolutions"].dump(), "[]") << r.body;
}

TEST_F(AgentApi, RouteAnswersAndTheRequestLog) {
  auto& c = *client_;
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // A wrong method on a known path gives 405, while a trailing slash makes it another, unknown
  // path and gives 404. Only the two 404 rows may reach the log, which is why two lines are
  // awaited below.
  const Case cases[] = {
      {"GET", "/v1/health", 200},
      {"POST", "/v1/health", 405},
      {"GET", "/v1/health/", 404},
      {"GET", "/v1/nothing?secret=1", 404},
  };
  for (const auto& k : cases) {
    const auto r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.body, "") << k.target;
    EXPECT_EQ(r.header("content-length"), "0") << k.target;
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
  // Health is never logged, whatever its status; the rest are, without their query.
  EXPECT_EQ(agent_->log().find("\"/v1/health\""), std::string::npos) << agent_->log();
  // Each line is written after its answer went out, so two requests in a row
  // may log in either order.
  auto rejected = log_lines("duskline HTTP request rejected", 2);
  // This has to be a fatal check, since both elements are indexed below.
  ASSERT_EQ(rejected.size(), 2u) << agent_->log();
  // Puts the line for /v1/nothing at index 1, whichever of the two was written first.
  if (rejected[0].find("http_path=\"/v1/nothing\"") != std::string::npos) std::swap(rejected[0], rejected[1]);
  // The closing quote is part of the pattern. It tells "/v1/health/" from "/v1/health", so this
  // line does not trip the check above that plain health is absent.
  EXPECT_NE(rejected[0].find("http_path=\"/v1/health/\""), std::string::npos) << rejected[0];
  const auto& line = rejected[1];
  EXPECT_NE(line.find(" WARN duskline::api: duskline HTTP request rejected "), std::string::npos) << line;
  // The quote directly after /v1/nothing shows that the query was cut from the path; the next
  // check rules it out in the rest of the line.
  EXPECT_NE(line.find("http_method=\"GET\" http_path=\"/v1/nothing\" http_status=404 elapsed_ms="), std::string::npos) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(AgentApi, CrossOriginLayer) {
  auto& c = *client_;
  const std::string allowed = "orvalinde://localhost";
  const auto simple = c.request("GET", "/v1/health", {{"Origin", allowed}});
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.header("access-control-allow-origin"), allowed);
  EXPECT_EQ(simple.header("access-control-allow-credentials"), "true");
  // A foreign origin is not refused: the request runs and gets 200. Without the allow headers it
  // is the browser that withholds the answer from the page.
  const auto foreign = c.request("GET", "/v1/health", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 200);
  for (const auto& [name, value] : foreign.headers) EXPECT_FALSE(name.starts_with("Access-Control-Allow")) << name;
  EXPECT_TRUE(foreign.header("vary"));

  // Pre-flights: answered by the layer, 200 and empty, without the token,
  // on known and unknown paths; never a private-network permission.
  for (const std::string& origin : {allowed, std::string("http://evil.example")}) {
    for (const char* path : {"/v1/auth", "/v1/unknown"}) {
      // Browsers send pre-flights without credentials. The wrong token here would give 401 if the
      // token check came first, and the unknown path would give 404 if routing did.
      const auto r = c.request("OPTIONS", path,
                               {{"Authorization", "Bearer not-the-token"},
                                {"Origin", origin},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type"},
                                {"Access-Control-Request-Private-Network", "true"}});
      EXPECT_EQ(r.status, 200) << origin << path;
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.header("access-control-allow-private-network"));
      EXPECT_FALSE(r.header("access-control-max-age"));
      EXPECT_TRUE(r.header("vary"));
      // The allowed origin gets back the method and header it asked for. The other one gets the
      // same 200 without them, which a browser treats as a refusal.
      EXPECT_EQ(r.header("access-control-allow-methods"), origin == allowed ? std::optional<std::string>("POST") : std::nullopt);
      EXPECT_EQ(r.header("access-control-allow-headers"),
                origin == allowed ? std::optional<std::string>("content-type") : std::nullopt);
    }
  }
  // The shorter text also matches the "rejected" lines, so this covers both kinds. It runs before
  // the refused request below, which therefore cannot affect it.
  EXPECT_EQ(agent_->log().find("duskline HTTP request"), std::string::npos) << agent_->log();
  // An OPTIONS request for another host is refused like any other.
  EXPECT_EQ(c.request("OPTIONS", "/v1/auth", {{"Host", "evil.example"}}).status, 421);
}

TEST_F(AgentApi, HeadChecksRefuseBeforeTheBody) {
  auto& c = *client_;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(c.port()) + "\r\n";
  // The token is valid, so the doubled Host header is the only reason left for a refusal.
  const auto twice = c.raw("GET /v1/health HTTP/1.1\r\n" + host + host + "Authorization: Bearer " + c.token() + "\r\n\r\n");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, R"({"code":"invalid_request","detail":"more than one Host header"})");
  const auto no_token = c.request("GET", "/v1/health", {{"Authorization", "Bearer x"}});
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, R"({"code":"auth_required","detail":"missing or invalid token"})");
  EXPECT_EQ(no_token.header("connection"), "close");

  // A refused request's announced body is not waited for: the answer comes
  // at once and the connection closes.
  const int fd = agent_client::connect_to(c.port());
  // There is no token, and the 4 MiB announced is over the body limit. Getting 401 rather than 413
  // shows that the token is checked before the length.
  const std::string head = "POST /v1/auth HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 4194304\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto r = agent_client::read_response(fd, 5s);
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(agent_client::closed_within(fd, 5s));
  ::close(fd);
}

TEST_F(AgentApi, ListenerUnderAbuse) {
  auto& c = *client_;
  const auto port = c.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The result is ignored on purpose: the agent may refuse and close while the client is still
  // sending.
  auto send_all = [](int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };

  // A head that never ends.
  const int half = agent_client::connect_to(port);
  ASSERT_GE(half, 0);
  send_all(half, "GET /v1/health HTTP/1.1\r\n" + host);
  // The 10 s for this head run on through the flood and the idle connections. Work added in
  // between eats into the margin, because the first closed_within below watches for another 5 s
  // and expects the head to be still open.
  const auto half_sent = std::chrono::steady_clock::now();

  // Two hundred clients announce and send 4 MiB without the token.
  const auto idle_kib = agent_->resident_kib();
  // A reading of 0 would leave the memory bound below without a baseline.
  ASSERT_GT(idle_kib, 0u);
  const std::string flood_head = "POST /v1/auth HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 4194304\r\n\r\n";
  // Sixteen chunks of 256 KiB are 4,194,304 bytes, exactly the length announced in flood_head.
  const std::string chunk(256 * 1024, 'x');
  std::vector<std::thread> flooders;
  // Eight threads with 25 connections each make the two hundred. The lambdas capture locals by
  // reference, so the threads must be joined before this scope is left.
  for (int t = 0; t < 8; ++t) {
    flooders.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const int fd = agent_client::connect_to(port);
        if (fd < 0) continue;
        // An agent that stops reading would block send() for good; after 2 s the call fails
        // instead and the inner loop ends.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        send_all(fd, flood_head);
        for (int k = 0; k < 16 && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; ++k) {
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : flooders) t.join();
  const auto flooded_kib = agent_->resident_kib();
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
  // The sanitizer keeps freed memory in quarantine, resident: no bound to check there.
  (void)flooded_kib;
#else
  // The bound is 64 MiB over the idle size, while the clients offer up to 200 times 4 MiB, or 800
  // MiB. The reading is taken after all of them have finished, so it shows what stays resident.
  EXPECT_LT(flooded_kib, idle_kib + 64 * 1024) << "idle " << idle_kib << " KiB, after the flood " << flooded_kib << " KiB";
#endif

  // Three hundred connections that say nothing do not keep the launcher out.
  std::vector<int> idle;
  // The descriptors are kept so that all three hundred connections are open at once when health is
  // asked for.
  for (int i = 0; i < 300; ++i) {
    const int fd = agent_client::connect_to(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(c.request("GET", "/v1/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

  // The unfinished head is closed once its 10 s are up, not before.
  EXPECT_FALSE(agent_client::closed_within(half, 5s));
  EXPECT_TRUE(agent_client::closed_within(half, 9s));
  const auto held = std::chrono::steady_clock::now() - half_sent;
  // The limits leave room around the 10 s: the agent may have begun counting before half_sent was
  // taken, and the closing is noticed a little after it happens.
  EXPECT_GE(held, 9s);
  EXPECT_LT(held, 13s);
  ::close(half);
  for (int fd : idle) ::close(fd);
  // With the abusive connections gone, the same agent must still answer.
  EXPECT_EQ(c.request("GET", "/v1/health").status, 200);
}

}  // namespace
