// agent_tool check and monitor as processes with the real patcher: a small
// release installed through the registry double and nginx, then checked
// while the registry names that release, a newer one, and after a file of
// the install was cut short; monitor passes over two products; and the
// built agent's version monitor once the launcher hands it the registry
// token.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/state/installs_file.hpp"
#include "platform/file_system/file_system.hpp"
#include "testing/agent_client/agent_api.hpp"
#include "testing/agent_client/agent_client.hpp"

#include "duskline/tests/support/patch_road.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace agent_tool_check_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::run_command;

const std::string kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";
// Never published in a catalogue. It is only written into a marker, which is what makes that
// module stale.
const std::string kDropped = "bbbbbbbb-0000-4000-8000-000000000002";

// Counts matches that do not overlap, since each search resumes behind the last match: "aaaa"
// holds "aa" twice. `what` must not be empty, or the search would find the same position for ever.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Holds two built releases in one content folder served by nginx. A test picks with publish()
// which of them the registry double names, then runs agent_tool against the same install, so the
// difference between registry and disk is the only thing that changes.
class AgentToolCheck : public ::testing::Test {
 protected:
  // The order matters: build() needs the key pair, and v2 starts as a copy of v1's source tree. If
  // an ASSERT fails here, gtest does not run the test body.
  void SetUp() override {
    const auto key = dir_ / "key.pem";
    ASSERT_EQ(run_command({"openssl", "genrsa", "-out", key.string(), "2048"}).exit_code, 0);
    // The public half in DER form, which each tool and agent run receives through
    // DUSKLINE_MANIFEST_PUBLIC_KEY. It has to belong to the key the releases are built with.
    ASSERT_EQ(run_command({"openssl", "rsa", "-in", key.string(), "-RSAPublicKey_out", "-outform", "DER", "-out", (dir_ / "pub.der").string()})
                  .exit_code,
              0);
    testing_support::write_file(dir_ / "v1" / "Game" / "a.txt", "a small game\n");
    testing_support::write_file(dir_ / "v1" / "Game" / "Data" / "b.bin", std::string(200000, 'b'));
    v1_ = build("v1", "1");
    fs::copy(dir_ / "v1", dir_ / "v2", fs::copy_options::recursive);
    // The one difference between the releases. Its 100000 bytes are the lower bound that the tests
    // expect of the uncompressed estimate for the update.
    testing_support::write_file(dir_ / "v2" / "Game" / "Data" / "c.bin", std::string(100000, 'c'));
    v2_ = build("v2", "1");
    duskline::install_metadata::InstallMetadata m;
    m.product_id = runtime::Uuid::parse(kProduct).value();
    m.product_slug = "alpha";
    // The marker names the module with nullopt as its second value because nothing has been
    // patched in yet; the tests run `patch` to fill the folder.
    m.modules = {{runtime::Uuid::parse(kA).value(), std::nullopt, duskline::install_metadata::InstalledModuleState::Active}};
    patch_road::write_install(dir_ / "data", dir_ / "game", m);
    testing_support::write_file(dir_ / "token", "tok\n");
  }
  // Both releases share one chunking scheme (`chunking_version`), so the
  // second is an update of the first.
  std::string build(const std::string& src, const std::string& chunking_version) {
    const auto built = run_command({testing_support::built_program("release_builder"), (dir_ / src).string(), "--out",
                                    (dir_ / "content").string(), "--key", (dir_ / "key.pem").string(), "--version", chunking_version, "--min",
                                    "4096", "--avg", "16384", "--max", "65536"});
    // EXPECT instead of ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a failed build with no output the id is just empty.
    EXPECT_EQ(built.exit_code, 0) << built.err;
    // The builder's output starts with the release's id of 16 characters, and publish() puts it in
    // the catalogue.
    return built.out.substr(0, 16);
  }
  void publish(const std::string& id) {
    // The same module fills each list of the catalogue, and nginx is its only content address.
    // Tests call this again to move the registry to another release without touching the install.
    const patch_road::Module a{kA, "a", id, false};
    registry_.catalogue(patch_road::catalogue(kProduct, "alpha", {a}, {{a}}, {{a}}, {nginx_.http_url("")}).dump());
  }
  testing_support::CommandResult tool(std::vector<std::string> args) { return tool_on(dir_ / "data", std::move(args)); }
  // Takes the data root as a parameter so that a test can also work on the root of a running
  // agent. `env` sets the key for this child alone, and the shared options follow the subcommand
  // and its arguments.
  testing_support::CommandResult tool_on(const fs::path& data_root, std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "DUSKLINE_MANIFEST_PUBLIC_KEY=" + (dir_ / "pub.der").string(),
                                     testing_support::built_program("agent_tool")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--data-root", data_root.string(), "--token-file", (dir_ / "token").string(), "--registry",
                             registry_.base_url()});
    return run_command(argv);
  }
  // stdout must be a single JSON document, or the parse throws and the test fails. The whole
  // result stays in `last_`, so a test can still look at stderr afterwards.
  json check(bool debug = false) {
    std::vector<std::string> args = {"check", kProduct};
    if (debug) args.push_back("--debug");
    last_ = tool(args);
    EXPECT_EQ(last_.exit_code, 0) << last_.out << last_.err;
    return json::parse(last_.out);
  }

  // Has to be declared before the servers: members are built in this order and nginx_ and
  // registry_ take their paths from it. They are destroyed in reverse, so the folder outlives both
  // servers.
  testing_support::TempDir dir_{"orv-agent-tool-check"};
  std::string v1_, v2_;
  content_services::NginxServer nginx_{dir_ / "content", dir_ / "nginx"};
  registry_double::RegistryDouble registry_{dir_.path()};
  testing_support::CommandResult last_;
};

TEST_F(AgentToolCheck, CurrentNewerAndDamagedInstalls) {
  publish(v1_);
  // SetUp leaves only a marker, so this patch makes the real v1 install that the rest of the test
  // compares against.
  const auto patched = tool({"patch", kProduct});
  ASSERT_EQ(patched.exit_code, 0) << patched.out << patched.err;

  auto current = check();
  EXPECT_EQ(current["product_id"], kProduct);
  // The id of the target the patcher merges from the module manifests.
  const auto target = current["manifest_id"].get<std::string>();
  // Sixteen uppercase hex digits. The value is kept to show below that a newer release leads to a
  // different target.
  EXPECT_EQ(target.size(), 16u);
  EXPECT_EQ(target.find_first_not_of("0123456789ABCDEF"), std::string::npos) << target;
  EXPECT_EQ(current["has_plan"], false);
  EXPECT_EQ(current["has_repair"], false);
  EXPECT_EQ(current["download_estimate_compressed_bytes"], 0);
  EXPECT_EQ(current["download_estimate_uncompressed_bytes"], 0);
  const auto monitored = tool({"monitor"});
  EXPECT_EQ(monitored.exit_code, 0) << monitored.err;
  // The whole output is compared, so an up-to-date product gives exactly one line and no estimate.
  EXPECT_EQ(monitored.out, json({{"product_id", kProduct}, {"state", "up_to_date"}}).dump() + "\n");

  publish(v2_);
  auto newer = check();
  EXPECT_NE(newer["manifest_id"], target);
  // The new file is planned: the install itself is intact.
  EXPECT_EQ(newer["has_plan"], true) << newer;
  EXPECT_EQ(newer["has_repair"], false) << newer;
  // Only more than zero is asked of the compressed size, because 100000 equal bytes shrink to very
  // little. The uncompressed size has the firm bound.
  EXPECT_GT(newer["download_estimate_compressed_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GE(newer["download_estimate_uncompressed_bytes"].get<std::uint64_t>(), 100000u);
  const auto behind = json::parse(tool({"monitor"}).out);
  EXPECT_EQ(behind["state"], "out_of_date");
  // `monitor` runs as a process of its own, yet must arrive at the same estimate as the check
  // before it.
  EXPECT_EQ(behind["download_estimate"]["compressed_bytes"], newer["download_estimate_compressed_bytes"]);

  // Cut short: repair findings, and the second pass over the manifests alone.
  publish(v1_);
  // `check` and `monitor` did not apply v2, so the install still is v1 and matches the registry
  // again. Cutting b.bin from 200000 to 1000 bytes is then the only thing left to find.
  fs::resize_file(dir_ / "game" / "Game" / "Data" / "b.bin", 1000);
  auto damaged = check(true);
  EXPECT_EQ(damaged["has_repair"], true);
  EXPECT_GT(damaged["download_estimate_uncompressed_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(count_of(last_.err, "dispatching patcher command"), 2u) << last_.err;
}

// Two installed products, one current and one behind its registry: a pass
// leaves the first up to date without estimate and finds the second out of
// date with the estimate of its check.
TEST_F(AgentToolCheck, MonitorOverTwoProducts) {
  const std::string beta = "1b2c3d4e-5f60-4a7b-8c9d-9e0f1a2b3c4d";
  const std::string beta_module = "cccccccc-0000-4000-8000-000000000003";
  // Builds a catalogue for each product and appends beta's entry to alpha's list, so one registry
  // answer names both. The two ids are separate so that one product can move on alone.
  const auto publish_both = [&](const std::string& alpha_id, const std::string& beta_id) {
    const patch_road::Module a{kA, "a", alpha_id, false};
    const patch_road::Module b{beta_module, "b", beta_id, false};
    auto both = patch_road::catalogue(kProduct, "alpha", {a}, {{a}}, {{a}}, {nginx_.http_url("")});
    both["products"].push_back(patch_road::catalogue(beta, "beta", {b}, {{b}}, {{b}}, {nginx_.http_url("")})["products"][0]);
    registry_.catalogue(both.dump());
  };
  duskline::install_metadata::InstallMetadata m;
  m.product_id = runtime::Uuid::parse(beta).value();
  m.product_slug = "beta";
  m.modules = {{runtime::Uuid::parse(beta_module).value(), std::nullopt, duskline::install_metadata::InstalledModuleState::Active}};
  patch_road::write_install(dir_ / "data", dir_ / "beta", m);
  // Written after both installs exist and with both folders, since a pass has to find alpha from
  // SetUp as well as beta.
  testing_support::write_file(duskline::state::installs_file_path(dir_ / "data"),
                              duskline::state::serialize_installs({(dir_ / "game").string(), (dir_ / "beta").string()}).value());
  publish_both(v1_, v1_);
  for (const auto& product : {kProduct, beta}) {
    const auto patched = tool({"patch", product});
    ASSERT_EQ(patched.exit_code, 0) << patched.out << patched.err;
  }

  // Only beta's release changes; alpha's install still matches what the registry names.
  publish_both(v1_, v2_);
  const auto monitored = tool({"monitor"});
  ASSERT_EQ(monitored.exit_code, 0) << monitored.err;
  // Keyed by product id, so the order of the output lines does not matter.
  std::map<std::string, json> states;
  std::istringstream lines(monitored.out);
  for (std::string line; std::getline(lines, line);) {
    const auto j = json::parse(line);
    states[j["product_id"]] = j;
  }
  // Must come before the lookups: operator[] would quietly add an empty entry for a product that
  // was not reported.
  ASSERT_EQ(states.size(), 2u) << monitored.out;
  EXPECT_EQ(states[kProduct], json({{"product_id", kProduct}, {"state", "up_to_date"}}));
  EXPECT_EQ(states[beta]["state"], "out_of_date") << states[beta];
  EXPECT_GE(states[beta]["download_estimate"]["uncompressed_bytes"].get<std::uint64_t>(), 100000u) << states[beta];
}

// The built agent starts before the launcher hands it the registry token.
// Asked for the product's state then, it has no install; one is made beside
// it (by agent_tool, as another installer would) with a module in its marker
// that the registry no longer lists. Once the token arrives, the monitor's
// pass (not the next tick, two minutes on) reconciles the marker on disk and
// changes the status.
TEST_F(AgentToolCheck, TheBuiltAgentsMonitorPassesOnceTheTokenArrives) {
  publish(v1_);
  const auto agent_dir = dir_ / "agent";
  // The data root inside the agent's own folder. The install below has to be registered here and
  // not in the fixture's `data`, or the agent would not find it.
  const auto data_root = agent_dir / "pd" / "ProjectOrvalinde";
  fs::create_directories(agent_dir);
  fs::create_directories(dir_ / "launcher");
  agent_client::StandInLauncher launcher(dir_ / "launcher");
  agent_client::AgentOptions options;
  // The home and XDG folders point into the temporary directory, so the agent does not touch those
  // of the user. Leak detection is off because a leak report in an AddressSanitizer build would
  // change the exit status, which is checked at the end.
  options.extra_env = {"DUSKLINE_REGISTRY_URL=" + registry_.base_url(), "DUSKLINE_MANIFEST_PUBLIC_KEY=" + (dir_ / "pub.der").string(),
                       "HOME=" + (agent_dir / "home").string(), "XDG_CONFIG_HOME=" + (agent_dir / "xdg").string(),
                       "XDG_DATA_HOME=" + (agent_dir / "xdg").string(), "XDG_CACHE_HOME=" + (agent_dir / "xdg").string(),
                       "ASAN_OPTIONS=detect_leaks=0"};
  agent_client::AgentProcess agent(agent_dir, launcher.pid(), options);
  const auto port = agent.wait_ready();
  ASSERT_TRUE(port) << agent.log();
  const agent_client::AgentApi api(*port, agent.token());
  // Asked before auth(), so the agent must be able to answer this without the registry token.
  EXPECT_EQ(json::parse(api.state(kProduct).body)["state"], "not_installed");

  duskline::install_metadata::InstallMetadata m;
  m.product_id = runtime::Uuid::parse(kProduct).value();
  m.product_slug = "alpha";
  m.modules = {{runtime::Uuid::parse(kA).value(), std::nullopt, duskline::install_metadata::InstalledModuleState::Active}};
  const auto root = dir_ / "game2";
  patch_road::write_install(data_root, root, m);
  // agent_tool reads the token from its own file, so the install is completed while the agent
  // still has none.
  const auto patched = tool_on(data_root, {"patch", kProduct});
  ASSERT_EQ(patched.exit_code, 0) << patched.out << patched.err;
  const auto marker_path = duskline::install_metadata::marker_path(root);
  // Loaded again after the patch instead of reusing `m`, so that what the patch wrote into the
  // marker is kept when the extra module is added.
  auto marker = duskline::install_metadata::load_install_metadata_file_blocking(platform::posix_file_system(), marker_path).value().value();
  marker.modules.push_back(
      {runtime::Uuid::parse(kDropped).value(), std::string("00000000000000B1"), duskline::install_metadata::InstalledModuleState::Active});
  // The changed marker must be on disk before the token is handed over, because that call sets off
  // the pass that reads it.
  testing_support::write_file(marker_path, duskline::install_metadata::serialize_install_metadata(marker).value());

  ASSERT_EQ(api.auth("tok").status, 200);
  EXPECT_TRUE(patch_road::eventually([&] { return agent.log().find("version monitor: status changed") != std::string::npos; }))
      << agent.log();
  // Checked once without waiting: the reconciling has to be logged by the time the status change
  // appears.
  EXPECT_NE(agent.log().find("version monitor: reconciled stale modules from .ok"), std::string::npos);
  const auto reconciled =
      duskline::install_metadata::load_install_metadata_file_blocking(platform::posix_file_system(), marker_path).value().value();
  // Only the module unknown to the registry may go. The one that is still listed stays, and with
  // the stale entry gone the product counts as up to date.
  ASSERT_EQ(reconciled.modules.size(), 1u);
  EXPECT_EQ(reconciled.modules[0].module_id, runtime::Uuid::parse(kA).value());
  EXPECT_EQ(json::parse(api.state(kProduct).body)["state"], "up_to_date");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(std::chrono::seconds(20)), 0);
}

}  // namespace agent_tool_check_test
