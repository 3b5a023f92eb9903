// The API frame of the built agent, from outside the process: route answers,
// JSON body rejections, the cross-origin layer, the request log in the
// agent's log file, and the listener under abuse.
#include <gtest/gtest.h>
#include <sys/socket.h>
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

class AgentApi : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_.emplace(dir_.path());
    agent_.emplace(dir_.path(), launcher_->pid());
    const auto port = agent_->wait_ready();
    ASSERT_TRUE(port) << agent_->log();
    client_.emplace(*port, agent_->token());
  }

  // The log lines that hold `message`.
  std::vector<std::string> log_lines(std::string_view message) const {
    std::vector<std::string> out;
    const auto log = agent_->log();
    std::size_t pos = 0;
    while (pos < log.size()) {
      const auto end = log.find('\n', pos);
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

TEST_F(AgentApi, RouteAnswersAndTheRequestLog) {
  auto& c = *client_;
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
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
  const auto rejected = log_lines("duskline HTTP request rejected");
  ASSERT_EQ(rejected.size(), 2u) << agent_->log();
  EXPECT_NE(rejected[0].find("http_path=\"/v1/health/\""), std::string::npos) << rejected[0];
  const auto& line = rejected[1];
  EXPECT_NE(line.find(" WARN duskline::api: duskline HTTP request rejected "), std::string::npos) << line;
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
  const auto foreign = c.request("GET", "/v1/health", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 200);
  for (const auto& [name, value] : foreign.headers) EXPECT_FALSE(name.starts_with("Access-Control-Allow")) << name;
  EXPECT_TRUE(foreign.header("vary"));

  // Pre-flights: answered by the layer, 200 and empty, without the token,
  // on known and unknown paths; never a private-network permission.
  for (const std::string& origin : {allowed, std::string("http://evil.example")}) {
    for (const char* path : {"/v1/auth", "/v1/unknown"}) {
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
      EXPECT_EQ(r.header("access-control-allow-methods"), origin == allowed ? std::optional<std::string>("POST") : std::nullopt);
      EXPECT_EQ(r.header("access-control-allow-headers"),
                origin == allowed ? std::optional<std::string>("content-type") : std::nullopt);
    }
  }
  EXPECT_EQ(agent_->log().find("duskline HTTP request"), std::string::npos) << agent_->log();
  // An OPTIONS request for another host is refused like any other.
  EXPECT_EQ(c.request("OPTIONS", "/v1/auth", {{"Host", "evil.example"}}).status, 421);
}

TEST_F(AgentApi, HeadChecksRefuseBeforeTheBody) {
  auto& c = *client_;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(c.port()) + "\r\n";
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
  const std::string head = "POST /v1/auth HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 4194304\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto r = agent_client::read_response(fd, 5s);
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(agent_client::closed_within(fd, 5s));
  ::close(fd);
}

}  // namespace
