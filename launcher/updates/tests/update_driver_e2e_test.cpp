// The self-update as processes: the services driver installed as
// "orvalinde launcher" with a stand-in agent, against the local update host
// over HTTPS, with a key pair and signatures made by minisign for the run.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/launcher_install/launcher_install.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/update_host/update_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DriverProcess;
using testing_support::LauncherInstall;

// Fixture that runs the real driver process against a local update host. The host, the key pair
// and the signed manifests are built once for the suite and only read by the tests. The scratch
// folder and its two record files belong to one test, so a test sees just the agents and
// installers it started itself.
class UpdateDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared();
    const auto& root = shared->root.path();
    fs::copy_file(update_host::installer_double(), root / "installer");
    testing_support::write_file(root / "broken", "this is no program\n");
    shared->host = std::make_unique<update_host::UpdateHost>(root, shared->work.path());
    // Writes one manifest into the served folder, with a signature over the named file made by the
    // run's key. The mode becomes the first part of the download path, so "nolength" and
    // "installer" give nolength/installer. The same root holds manifests and installers, so a file
    // must exist there before it can be signed.
    const auto manifest = [&](const std::string& name, const std::string& version, const std::string& installer,
                              const std::string& mode, bool prehashed) {
      json entry{{"url", shared->host->url(mode + "/" + installer)},
                 {"signature", shared->keys.sign_base64(root / installer, "orvalinde launcher " + version, prehashed)}};
      json doc{{"version", version}, {"notes", "test"}, {"platforms", {{"linux-x86_64", entry}}}};
      testing_support::write_file(root / name, doc.dump());
    };
    // The running version is 1.0.128, so 1.0.129 and 1.0.130 count as newer and "same.json" does
    // not. The two "next" manifests differ in the signature form, prehashed or not, and in the
    // download mode.
    manifest("next.json", "1.0.129", "installer", "nolength", true);
    manifest("next-legacy.json", "1.0.129", "installer", "plain", false);
    manifest("same.json", "1.0.128", "installer", "plain", true);
    // The signature is made over the intact installer. Only the download path differs, so this
    // release passes the check and fails at verification.
    manifest("tampered.json", "1.0.130", "installer", "tampered", true);
    // The text file is signed correctly, so it passes verification and fails only when it is
    // started as a program.
    manifest("broken.json", "1.0.129", "broken", "plain", true);
  }
  static void TearDownTestSuite() { delete shared; }

  struct Shared {
    // Member order matters: the keys are made in the work folder and need it first, and the host,
    // declared last, is destroyed before the folders it was given.
    testing_support::TempDir root{"orv-update-root"};
    testing_support::TempDir work{"orv-update-work"};
    update_host::MinisignKeys keys{work.path()};
    std::unique_ptr<update_host::UpdateHost> host;
  };
  static Shared* shared;

  // Declared before the two paths below, which are initialised from it.
  testing_support::TempDir scratch{"orv-update-driver"};
  fs::path agents = scratch / "agents.jsonl";
  fs::path installs = scratch / "installs.jsonl";

  // Builds an installed launcher whose configuration points at the local host, the run's public
  // key and the host's certificate authority. The record paths go into the environment here
  // because a DriverProcess is constructed from the install afterwards.
  std::unique_ptr<LauncherInstall> install(const std::string& endpoint_path) {
    const json config{{"updateEndpoint", shared->host->url(endpoint_path)},
                      {"updatePublicKey", shared->keys.public_key_base64()},
                      {"trustedCaFile", shared->host->ca_file().string()}};
    auto i = std::make_unique<LauncherInstall>(testing_support::testing_file("launcher_install/stand_in_agent.py"),
                                               config.dump());
    i->environment["STAND_IN_AGENT_RECORD"] = agents.string();
    i->environment["INSTALLER_DOUBLE_RECORD"] = installs.string();
    i->environment["INSTALLER_DOUBLE_WATCH"] = (i->folder() / "duskline").string();
    return i;
  }
  // Sends one command and reads lines until one is not an event. Event payloads met on the way are
  // collected in order when the caller asks for them, and dropped otherwise. If the driver's
  // output ends first, the result is a null document, which contains neither "answer" nor "reject"
  // and so fails the callers' expectations.
  static json call(DriverProcess& d, const std::string& command, std::vector<json>* events = nullptr) {
    d.send(json{{"call", command}}.dump());
    for (;;) {
      auto line = d.read_line();
      if (!line) return json();
      auto value = json::parse(*line);
      if (value.contains("event")) {
        if (events) events->push_back(value["payload"]);
        continue;
      }
      return value;
    }
  }
  // Reads one JSON document per line. A file that does not exist yet gives an empty list, which
  // the polling for the installer's record depends on.
  static std::vector<json> records(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Returns the messages logged under the updater scope, without what stands before them. The tag
  // "] [updater] " is 12 characters long, hence the offset.
  static std::vector<std::string> updater_lines(const LauncherInstall& i) {
    const fs::path log = fs::path(i.environment.at("LOCALAPPDATA")) / "ProjectOrvalinde" / "Logs" / "Orvalinde Launcher.log";
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("] [updater] ") != std::string::npos) out.push_back(line.substr(line.find("] [updater] ") + 12));
    }
    return out;
  }
  // Reads the state letter from the process's stat line. The command name stands in parentheses
  // and may itself contain spaces or a closing one, so the search starts from the end: in "42 (a)
  // b) S 1" the last parenthesis plus two is "S". A zombie has ended but is not yet reaped, so it
  // counts as not alive.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    return text[text.rfind(')') + 2] != 'Z';
  }
};

UpdateDriver::Shared* UpdateDriver::shared = nullptr;

// One row of the table below. An empty reject means the answer is compared; otherwise the answer
// field is ignored.
struct CheckCase {
  const char* name;
  std::string endpoint;
  json answer;  // or
  std::string reject;
  std::vector<std::string> lines;  // after "checking endpoint ..."
  // Makes GoogleTest print the case's name instead of the raw bytes of the struct.
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class CheckUpdate : public UpdateDriver, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckUpdate, AnswersAndLogs) {
  const auto& c = GetParam();
  auto inst = install(c.endpoint);
  DriverProcess driver(*inst);
  const auto answer = call(driver, "check_update");
  if (c.reject.empty()) {
    EXPECT_EQ(answer, (json{{"answer", c.answer}})) << answer.dump();
  } else {
    EXPECT_EQ(answer, (json{{"reject", c.reject}})) << answer.dump();
  }
  auto expected = c.lines;
  expected.insert(expected.begin(), "checking endpoint " + shared->host->url(c.endpoint));
  // Compares the whole list, so an extra or missing updater line fails too. The log can be read
  // while the driver still runs because check_update writes its lines before it answers.
  EXPECT_EQ(updater_lines(*inst), expected);
}

// A failed check gives its text twice: bare in the reject and after "update check failed: " in the
// log.
INSTANTIATE_TEST_SUITE_P(
    Launcher, CheckUpdate,
    ::testing::Values(
        CheckCase{"newer", "plain/next.json",
                  json{{"status", "available"}, {"version", "1.0.129"}, {"currentVersion", "1.0.128"}}, "",
                  {"update available: current=1.0.128 next=1.0.129"}},
        CheckCase{"same", "plain/same.json", json{{"status", "not_available"}}, "", {"no update available"}},
        CheckCase{"missing", "missing/latest.json", {}, "the update host answered status 404",
                  {"update check failed: the update host answered status 404"}},
        CheckCase{"server_error", "error/latest.json", {}, "the update host answered status 500",
                  {"update check failed: the update host answered status 500"}},
        CheckCase{"invalid_json", "invalid/latest.json", {}, "the update manifest is not a JSON object",
                  {"update check failed: the update manifest is not a JSON object"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The manifest on offer is newer, yet nothing installs: install_update looks only at the slot that
// a check fills.
TEST_F(UpdateDriver, NothingPendingWithoutACheck) {
  auto inst = install("plain/next.json");
  DriverProcess driver(*inst);
  EXPECT_EQ(call(driver, "install_update"), (json{{"reject", "No update is pending for install"}}));
}

TEST_F(UpdateDriver, TamperedBytesFailVerificationAndTheAgentStaysUp) {
  auto inst = install("plain/tampered.json");
  DriverProcess driver(*inst);
  // Taken before the install as the baseline: the same address afterwards shows that the agent was
  // not restarted.
  const auto url = call(driver, "get_services_api_url");
  ASSERT_TRUE(url.contains("answer")) << url.dump();
  ASSERT_TRUE(call(driver, "check_update").contains("answer"));
  std::vector<json> events;
  EXPECT_EQ(call(driver, "install_update", &events),
            (json{{"reject", "Update signature verification failed: the signature does not match the file"}}));
  // Verification comes before the agent is stopped, so a bad download causes neither a "down" nor
  // an "up" event.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(call(driver, "get_services_api_url"), url);
  EXPECT_TRUE(alive(records(agents).at(0)["pid"].get<int>()));
  // The download failure goes to the caller and is not logged, so the line written before the
  // download stays the last.
  EXPECT_EQ(updater_lines(*inst).back(), "installing update version 1.0.130");
}

TEST_F(UpdateDriver, AGoodInstallerStartsAfterTheAgentEndedAndTheLauncherExits) {
  for (const char* manifest : {"plain/next.json", "plain/next-legacy.json"}) {
    SCOPED_TRACE(manifest);
    // Both rounds share one scratch folder. Records left from the first would make at(0) name the
    // old agent and end the wait for the installer at once.
    fs::remove(installs);
    fs::remove(agents);
    auto inst = install(manifest);
    DriverProcess driver(*inst);
    ASSERT_TRUE(call(driver, "get_services_api_url").contains("answer"));
    const pid_t agent = records(agents).at(0)["pid"].get<int>();
    ASSERT_TRUE(call(driver, "check_update").contains("answer"));
    // Sent without call() because no answer is due: the process ends while the command is still
    // running.
    driver.send(json{{"call", "install_update"}}.dump());
    EXPECT_EQ(driver.wait(15s), 0);
    EXPECT_FALSE(driver.read_line(100ms).has_value());  // ended before answering
    EXPECT_FALSE(alive(agent));
    // The installer is a process of its own and may write its record after the driver has exited,
    // so the file is polled every 20 ms for up to 10 s.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (records(installs).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    const auto started = records(installs);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(started[0]["agent_running"].get<bool>());
    // Leading its own session, the installer is detached from the launcher that started it.
    EXPECT_TRUE(started[0]["session_leader"].get<bool>());
    // The line "update installed; restarting app" must not follow, since a successful install ends
    // the process instead of returning.
    EXPECT_EQ(updater_lines(*inst).back(), "installing update version 1.0.129");
  }
}

TEST_F(UpdateDriver, AnInstallerThatCannotRunBringsTheAgentBack) {
  auto inst = install("plain/broken.json");
  DriverProcess driver(*inst);
  const auto first = call(driver, "get_services_api_url");
  ASSERT_TRUE(first.contains("answer"));
  ASSERT_TRUE(call(driver, "check_update").contains("answer"));
  std::vector<json> events;
  const auto answer = call(driver, "install_update", &events);
  ASSERT_TRUE(answer.contains("reject")) << answer.dump();
  const auto text = answer["reject"].get<std::string>();
  EXPECT_TRUE(text.starts_with("Update installation failed: cannot start the installer ")) << text;
  // The system's own refusal to execute the text file must reach the caller inside the message.
  EXPECT_NE(text.find("Exec format error"), std::string::npos) << text;
  // Exactly one stop and one return: the agent goes down before the installer is tried and comes
  // up after it fails.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["status"], "down");
  EXPECT_EQ(events[1]["status"], "up");
  const auto again = call(driver, "get_services_api_url");
  // The "up" event must carry the new agent's address, because the one handed out earlier is no
  // longer valid.
  EXPECT_EQ(again["answer"], events[1]["apiBaseUrl"]);
  EXPECT_NE(again, first);
  const auto started = records(agents);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(alive(started[0]["pid"].get<int>()));
  EXPECT_TRUE(alive(started[1]["pid"].get<int>()));
  EXPECT_TRUE(records(installs).empty());
  // The staging folder of the failed install is gone.
  const fs::path temp = inst->environment.at("TEMP");
  // directory_iterator throws on a missing folder, hence the test for existence first.
  if (fs::exists(temp)) {
    for (const auto& e : fs::directory_iterator(temp)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("orvalinde-update-")) << e.path();
    }
  }
}

}  // namespace
