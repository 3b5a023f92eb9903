// The launcher's agent supervision as processes: the services driver installed
// as "orvalinde launcher", its guard child, and a stand-in agent that keeps the
// agent's launch contract (URL file, health route with the token, guard watch).

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "launcher/net/http_client.hpp"
#include "testing/launcher_install/launcher_install.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DriverProcess;
using testing_support::LauncherInstall;

// Compared with the driver's raw output line, so spacing and key order must match exactly.
const std::string kDown = R"({"event":"services:status","payload":{"status":"down","apiBaseUrl":null,"errorCode":null}})";

fs::path stand_in() { return testing_support::testing_file("launcher_install/stand_in_agent.py"); }

// Reads one JSON object per line. A file that does not exist gives an empty list, which is how a
// test sees that no agent ever started.
std::vector<json> records(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

// Reads the state letter from /proc/<pid>/stat, whose second field is the program name in
// parentheses. That name may itself hold spaces or ')', so the last ')' is searched and the state
// stands two characters after it: "(a) b) Z" gives Z. A zombie counts as ended, since it remains
// only until its parent collects it; a missing file counts as ended too.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls every 20 ms because these processes are not children of the test and cannot be waited for
// directly. The state is checked before the deadline, so an end seen at the last moment still
// counts.
bool wait_ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Finds direct children by reading the parent pid of every process in /proc. Zombies are left out,
// so a child that has ended but was not yet collected does not count.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    // A process can vanish between the directory listing and this read; it is skipped.
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    // After the name come the state and the parent pid, for example "S 1234".
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// The arguments are separated by NUL bytes. They stay in the returned string, so find() searches
// through all arguments and not just the first.
std::string cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// Runs the driver as a separate process and talks to it in JSON lines: call() writes a request,
// and the agent's side is observed through its record file and /proc.
class ServicesDriver : public ::testing::Test {
 protected:
  testing_support::TempDir scratch{"orv-driver"};
  fs::path record = scratch / "agents.jsonl";

  // Sets the variables before any DriverProcess is made from the install. Tests keep the install
  // in a variable declared before the driver, so that it is destroyed after it.
  std::unique_ptr<LauncherInstall> install(const std::optional<std::string>& config = std::nullopt) {
    auto i = std::make_unique<LauncherInstall>(stand_in(), config);
    i->environment["STAND_IN_AGENT_RECORD"] = record.string();
    return i;
  }
  // Sends one command and reads until a line that is not an event. Events that arrive before the
  // answer are kept as raw text in order, or dropped when no list is given; later ones are met by
  // the next call. If the output ends first, a null JSON value comes back, for which
  // contains("answer") is false.
  static json call(DriverProcess& d, const std::string& command, std::vector<std::string>* events = nullptr) {
    d.send(json{{"call", command}}.dump());
    for (;;) {
      auto line = d.read_line();
      if (!line) return json();
      auto value = json::parse(*line);
      if (value.contains("event")) {
        if (events) events->push_back(*line);
        continue;
      }
      return value;
    }
  }
};

TEST_F(ServicesDriver, StartsTheAgentOnceWithTheTokenOutOfEveryCommandLine) {
  auto inst = install();
  DriverProcess driver(*inst);
  std::vector<std::string> events;
  const auto answer = call(driver, "get_services_api_url", &events);
  ASSERT_TRUE(answer.contains("answer")) << answer.dump();
  const auto url = answer["answer"].get<std::string>();
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:[0-9]+)"))) << url;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], kDown);
  // Two events in this order, down and then up, and the up event carries the same URL as the
  // answer.
  EXPECT_EQ(events[1], R"({"event":"services:status","payload":{"status":"up","apiBaseUrl":")" + url +
                           R"(","errorCode":null}})");
  EXPECT_TRUE(fs::is_empty(inst->runtime_dir()));  // the URL file is gone

  const auto token = call(driver, "get_services_api_token")["answer"].get<std::string>();
  EXPECT_EQ(token.size(), 36u);
  auto health = launcher::net::http_get(url + "/v1/health", {"Authorization: Bearer " + token}, {});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // A second call launches nothing.
  events.clear();
  EXPECT_EQ(call(driver, "get_services_api_url", &events)["answer"], url);
  EXPECT_TRUE(events.empty());
  auto agents = records(record);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_TRUE(agents[0]["token_from_env"].get<bool>());
  const pid_t agent = agents[0]["pid"].get<int>();
  // No command line of the driver's children (guard, agent) holds the token.
  for (pid_t child : children_of(driver.pid())) EXPECT_EQ(cmdline(child).find(token), std::string::npos);
  EXPECT_EQ(cmdline(agent).find(token), std::string::npos);
  EXPECT_NE(cmdline(agent).find("--launcher-pid"), std::string::npos);

  // A killed agent: the next call starts a new one with a new token.
  ::kill(agent, SIGKILL);
  ASSERT_TRUE(wait_ended(agent, 2s));
  // The kernel may report the end to the parent a moment after /proc shows it.
  json second;
  for (int attempt = 0; attempt < 20; ++attempt) {
    second = call(driver, "get_services_api_url");
    ASSERT_TRUE(second.contains("answer")) << second.dump();
    // The old URL means that the driver has not noticed the end yet, so the call launched nothing.
    // Asking up to 20 times with 100 ms between gives it about 2 s.
    if (second["answer"] != url) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(second["answer"], url);
  EXPECT_NE(call(driver, "get_services_api_token")["answer"], token);
  // Two records in total show that the repeated calls led to one new agent, not several.
  EXPECT_EQ(records(record).size(), 2u);

  // End of input stops the agent through its guard.
  const pid_t second_agent = records(record)[1]["pid"].get<int>();
  // The pid was read beforehand. Closing the input must let the driver finish by itself with exit
  // code 0, after which the agent has to be gone.
  driver.close_input();
  EXPECT_EQ(driver.wait(10s), 0);
  EXPECT_TRUE(wait_ended(second_agent, 2s));
}

// The agent process among the driver's children: the one that names its guard.
std::optional<pid_t> agent_child(pid_t driver) {
  // The built agent writes no record file, so its pid is found through /proc instead.
  for (pid_t child : children_of(driver)) {
    if (cmdline(child).find("--launcher-pid") != std::string::npos) return child;
  }
  return std::nullopt;
}

TEST_F(ServicesDriver, RunsTheBuiltAgent) {
  LauncherInstall inst(testing_support::built_program("duskline"));
  inst.environment["DUSKLINE_WORKER_THREADS"] = "2";
  DriverProcess driver(inst);
  std::vector<std::string> events;
  const auto answer = call(driver, "get_services_api_url", &events);
  ASSERT_TRUE(answer.contains("answer")) << answer.dump();
  const auto url = answer["answer"].get<std::string>();
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:[0-9]+)"))) << url;
  EXPECT_EQ(events, (std::vector<std::string>{kDown, R"({"event":"services:status","payload":{"status":"up","apiBaseUrl":")" +
                                                         url + R"(","errorCode":null}})"}));
  // Only names with the URL file's prefix are looked for, so other files in the runtime directory
  // do not fail the test.
  for (const auto& e : fs::directory_iterator(inst.runtime_dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("orvalinde-services-")) << e.path();
  }
  const auto token = call(driver, "get_services_api_token")["answer"].get<std::string>();
  auto health = launcher::net::http_get(url + "/v1/health", {"Authorization: Bearer " + token}, {});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const auto agent = agent_child(driver.pid());
  ASSERT_TRUE(agent);
  EXPECT_EQ(cmdline(*agent).find(token), std::string::npos);

  // A second call launches nothing.
  const auto children = children_of(driver.pid());
  events.clear();
  EXPECT_EQ(call(driver, "get_services_api_url", &events)["answer"], url);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(children_of(driver.pid()), children);

  // A killed agent: a new one with a new token and URL.
  ::kill(*agent, SIGKILL);
  ASSERT_TRUE(wait_ended(*agent, 2s));
  json second;
  for (int attempt = 0; attempt < 20; ++attempt) {
    second = call(driver, "get_services_api_url");
    ASSERT_TRUE(second.contains("answer")) << second.dump();
    if (second["answer"] != url) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(second["answer"], url);
  const auto second_token = call(driver, "get_services_api_token")["answer"].get<std::string>();
  EXPECT_NE(second_token, token);
  auto again = launcher::net::http_get(second["answer"].get<std::string>() + "/v1/health",
                                       {"Authorization: Bearer " + second_token}, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  // Killing the launcher ends the agent through its guard.
  const auto second_agent = agent_child(driver.pid());
  ASSERT_TRUE(second_agent);
  // The driver gets no chance to run its own shutdown, so the agent has to end without being told
  // by it.
  driver.kill_hard();
  EXPECT_TRUE(wait_ended(*second_agent, 2s));
}

TEST_F(ServicesDriver, KillingTheLauncherEndsTheAgentWithinTwoSeconds) {
  auto inst = install();
  DriverProcess driver(*inst);
  ASSERT_TRUE(call(driver, "get_services_api_url").contains("answer"));
  // at(0) throws on an empty record, which fails the test instead of using a pid that does not
  // exist.
  const pid_t agent = records(record).at(0)["pid"].get<int>();
  driver.kill_hard();
  EXPECT_TRUE(wait_ended(agent, 2s));
}

TEST_F(ServicesDriver, DeclinedElevationIsReportedAndLeavesNoGuardChild) {
  auto inst = install(json{{"elevationHelper", testing_support::testing_file("elevation_double/elevation_double.py").string()}}.dump());
  inst->environment["ELEVATION_DOUBLE_MODE"] = "decline";
  DriverProcess driver(*inst);
  std::vector<std::string> events;
  // The refusal comes back as a rejected call with the same code as the event, and no "down"
  // precedes it because no agent was launched.
  EXPECT_EQ(call(driver, "get_services_api_url", &events), (json{{"reject", "elevation_declined"}}));
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"event":"services:status","payload":{"status":"error","apiBaseUrl":null,"errorCode":"elevation_declined"}})"}));
  // The guard child must be gone as well: a refused launch may not leave it behind.
  EXPECT_TRUE(children_of(driver.pid()).empty());
  EXPECT_TRUE(records(record).empty());
}

TEST_F(ServicesDriver, GrantedElevationRunsTheAgentInPlaceOfTheHelper) {
  auto inst = install(json{{"elevationHelper", testing_support::testing_file("elevation_double/elevation_double.py").string()}}.dump());
  // The decline mode is not set here, so the helper lets the launch through, and the one record
  // shows that the agent really ran behind it.
  DriverProcess driver(*inst);
  ASSERT_TRUE(call(driver, "get_services_api_url").contains("answer"));
  EXPECT_EQ(records(record).size(), 1u);
}

TEST_F(ServicesDriver, AnAgentIgnoringItsGuardGivesAStopTimeout) {
  auto inst = install();
  inst->environment["STAND_IN_AGENT_IGNORE_GUARD"] = "1";
  DriverProcess driver(*inst);
  ASSERT_TRUE(call(driver, "get_services_api_url").contains("answer"));
  const pid_t agent = records(record).at(0)["pid"].get<int>();
  // Taken before the input is closed, so the measured time includes the whole stop attempt.
  const auto start = std::chrono::steady_clock::now();
  driver.close_input();
  EXPECT_EQ(driver.wait(15s), 1);  // shutdown reported "process_stop_timeout"
  const auto took = std::chrono::steady_clock::now() - start;
  // The stop has to wait at least 5 s before giving up, and the driver must exit within 3 s after
  // that. The 15 s given to wait() only keep a hanging driver from blocking the test.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  // The agent outlives the driver here, so the test has to end it itself.
  EXPECT_FALSE(process_ended(agent));
  ::kill(agent, SIGKILL);
}

TEST_F(ServicesDriver, GuardModeEndsAtTheEndOfItsInput) {
  auto inst = install();
  {
    DriverProcess guard(*inst, {"--duskline-lifetime-guard"});
    // Data on the input must not end the guard or be answered as a call; only the end of input
    // does, with exit code 0.
    guard.send("some data");
    guard.close_input();
    EXPECT_EQ(guard.wait(5s), 0);
  }
  {
    // An extra argument is a normal start: it answers calls.
    DriverProcess normal(*inst, {"--duskline-lifetime-guard", "x"});
    EXPECT_EQ(call(normal, "nope"), (json{{"reject", "Command nope not found"}}));
  }
}

}  // namespace
