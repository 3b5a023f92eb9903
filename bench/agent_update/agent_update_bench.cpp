// agent_update_bench: the sample game (testing/sample_game) installed at v1
// into an empty folder and updated to v2, measured two ways on the same
// releases served by the same local nginx:
//   ours: the built agent beside a stand-in launcher, driven through its
//         API: PUT /v1/patch, timed until the state socket shows
//         up_to_date (the registry double names the release);
//   peer: patcher_tool patch straight from each release's manifest URL.
// Each run starts from nothing on both sides (a fresh agent data folder,
// install folder and database; the agent's start and the install route are
// not timed). The medians are reported with the bundle bytes nginx served.
// Goal: at most 1.15x the peer's wall time, with equal bundle bytes.
//
// Usage: agent_update_bench [BUILD_BIN_DIR] [RUNS]   (default: this program's folder, 3)

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/agent_client/agent_api.hpp"
#include "testing/agent_client/catalogue.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::run_command;

namespace {

constexpr const char* kProduct = "5a3e1c20-7b4d-4e8f-9a61-2c0d8e4b7f13";
constexpr const char* kModule = "c41d9e02-35a7-4b6c-8f10-9e2a7d5b3c64";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "agent_update_bench: " << what << '\n';
  std::exit(1);
}

testing_support::CommandResult must(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (r.exit_code != 0) fail(argv[0] + " failed: " + r.out + r.err);
  return r;
}

// The bundle bytes nginx has logged, once the count stands still (a
// request is logged when it ends).
std::uint64_t settled_bundle_bytes(const content_services::NginxServer& nginx) {
  std::uint64_t last = nginx.body_bytes("/bundles/");
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto now = nginx.body_bytes("/bundles/");
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Reads the socket's frames until `done` holds for one (120 s at most).
void wait_for(agent_client::SocketFollower& socket, const std::function<bool(const json&)>& done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto text = socket.next_text(std::chrono::seconds(1));
    if (!text) {
      if (socket.peer_closed()) break;
      continue;
    }
    const auto frame = json::parse(*text, nullptr, false);
    if (frame.is_object() && frame.contains("error") && frame.value("state", "") == "out_of_date") fail(std::string(what) + ": " + *text);
    if (done(frame)) return;
  }
  fail(std::string("no frame for ") + what);
}

struct Sides {
  std::vector<double> install, update;
  std::uint64_t install_bytes = 0, update_bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::absolute(argv[0]).parent_path();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path source_root = fs::path(ORV_SOURCE_DIR);
  testing_support::TempDir work("orv-agent-update-bench");
  const fs::path www = work / "www", sample = work / "sample";
  must({"/usr/bin/python3", (source_root / "testing/sample_game/make_sample.py").string(), sample.string()});
  must({"openssl", "genrsa", "-out", (work / "key.pem").string(), "2048"});
  must({"openssl", "rsa", "-in", (work / "key.pem").string(), "-RSAPublicKey_out", "-outform", "DER", "-out",
        (work / "pub.der").string()});
  auto release = [&](const char* version) {
    auto r = must({(bin / "release_builder").string(), (sample / version).string(), "--out", www.string(), "--key",
                   (work / "key.pem").string(), "--version", "4", "--min", "16384", "--avg", "65536", "--max", "262144"});
    return r.out.substr(0, 16);
  };
  const std::string v1 = release("v1"), v2 = release("v2");
  content_services::NginxServer nginx(www, work / "nginx", std::nullopt, true);
  const std::string base = nginx.http_url("");
  // The double's answers without the 40 ms its default pace adds to each.
  ::setenv("REGISTRY_DOUBLE_NO_DELAY", "1", 1);
  fs::create_directories(work / "registry");
  registry_double::RegistryDouble registry(work / "registry");
  agent_client::CatalogueProduct product;
  product.id = kProduct;
  product.module_id = kModule;
  auto publish = [&](const std::string& id) { registry.catalogue(agent_client::one_release_catalogue(product, id, base).dump()); };

  Sides ours, peer;
  for (int run = 0; run < runs; ++run) {
    const fs::path peer_root = work / "peer" / std::to_string(run);
    auto patcher_tool = [&](const std::string& id) {
      must({(bin / "patcher_tool").string(), "patch", (peer_root / "install").string(), "--manifest",
            base + "/manifests/" + id + ".manifest", "--public-key", (work / "pub.der").string(), "--database",
            (peer_root / "patch.db").string(), "--json"});
    };
    auto mark = settled_bundle_bytes(nginx);
    peer.install.push_back(seconds_of([&] { patcher_tool(v1); }));
    peer.install_bytes = settled_bundle_bytes(nginx) - mark;
    mark = settled_bundle_bytes(nginx);
    peer.update.push_back(seconds_of([&] { patcher_tool(v2); }));
    peer.update_bytes = settled_bundle_bytes(nginx) - mark;

    // Ours: a fresh agent, its product installed into an empty folder.
    const fs::path ours_root = work / "ours" / std::to_string(run);
    fs::create_directories(ours_root / "launcher");
    fs::create_directories(ours_root / "install");
    agent_client::StandInLauncher launcher(ours_root / "launcher", "orvalinde launcher", "infinity");
    agent_client::AgentOptions options;
    options.extra_env = {"DUSKLINE_REGISTRY_URL=" + registry.base_url(), "DUSKLINE_MANIFEST_PUBLIC_KEY=" + (work / "pub.der").string(),
                         "HOME=" + (ours_root / "home").string()};
    agent_client::AgentProcess agent(ours_root, launcher.pid(), options);
    const auto port = agent.wait_ready();
    if (!port) fail("the agent did not start: " + agent.log());
    const agent_client::AgentApi api(*port, agent.token());
    publish(v1);
    if (api.auth("bench-token-" + std::to_string(run) + "-a").status != 200) fail("POST /v1/auth refused");
    const auto socket = api.follow(kProduct);
    if (api.install(kProduct, (ours_root / "install").string(), {kModule}).status != 200) fail("POST /v1/install refused");
    // The install's estimate comes from a background check: let it finish.
    wait_for(*socket, [](const json& f) { return f.contains("download_estimate"); }, "the install's estimate");
    auto up_to_date = [&](const char* what) {
      if (api.patch(kProduct).status != 202) fail("PUT /v1/patch refused");
      wait_for(*socket, [](const json& f) { return f.value("state", "") == "up_to_date"; }, what);
    };
    mark = settled_bundle_bytes(nginx);
    ours.install.push_back(seconds_of([&] { up_to_date("the v1 install"); }));
    ours.install_bytes = settled_bundle_bytes(nginx) - mark;
    publish(v2);
    // A new registry token drops the agent's cached registry answers.
    if (api.auth("bench-token-" + std::to_string(run) + "-b").status != 200) fail("POST /v1/auth refused");
    mark = settled_bundle_bytes(nginx);
    ours.update.push_back(seconds_of([&] { up_to_date("the v2 update"); }));
    ours.update_bytes = settled_bundle_bytes(nginx) - mark;
    agent.signal(SIGTERM);
    if (agent.wait(std::chrono::seconds(20)) != 0) fail("the agent did not stop cleanly: " + agent.log());
  }

  std::cout << fmt::format("sample game through the agent's API against patcher_tool patch, median of {} runs\n", runs);
  bool goal = true;
  auto line = [&](const char* what, const std::vector<double>& o, std::uint64_t ob, const std::vector<double>& p, std::uint64_t pb) {
    const double ours_s = median(o), peer_s = median(p), ratio = peer_s > 0 ? ours_s / peer_s : 0;
    std::cout << fmt::format("  {:<10} agent {:7.3f} s {:>9} bundle bytes   patcher_tool {:7.3f} s {:>9} bundle bytes   {:.3f}x\n", what,
                             ours_s, ob, peer_s, pb, ratio);
    goal = goal && ratio <= 1.15 && ob == pb;
  };
  line("v1 install", ours.install, ours.install_bytes, peer.install, peer.install_bytes);
  line("v2 update", ours.update, ours.update_bytes, peer.update, peer.update_bytes);
  std::cout << (goal ? "goal met: at most 1.15x the wall time, equal bundle bytes\n" : "goal missed\n");
  return 0;
}
