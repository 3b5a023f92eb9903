// patch_request_bench: one v1 -> v2 update of the sample game
// (testing/sample_game) measured two ways on the same releases, served by
// the same local nginx:
//   ours: agent_tool patch, the agent's foreground patch request task (the
//         registry double resolves the product to v2; install record,
//         dependency step, preparation, patch, bookkeeping, version check);
//   peer: patcher_tool patch straight from v2's manifest URL.
// Each side installs v1 untimed, then the update is timed; the median of the
// runs is reported with the bundle bytes nginx served for it. Goal: at most
// 1.1x the peer's wall time, with equal bundle bytes.
//
// agent_tool then started with 43 shared libraries (libcurl with its TLS,
// Kerberos and LDAP stack, OpenSSL, Xlib and XRandR for the display route,
// the shared C++ runtime, spdlog, {fmt}), patcher_tool with the C library
// alone. Started as patcher_tool is (those libraries loaded on first use, the
// rest linked in), cores 0-3, load 6-8: --help 15.1 ms -> 2.4 ms against
// patcher_tool's 2.2 ms; the update 1.73-1.87x -> 1.23-1.29x (3 and 5 runs),
// and 1.53-1.72x in six later runs of 9 updates at load 7-9: medians swing
// between runs of the bench by a fifth at such loads. Ending the tool right
// after the task (no tear-down of the agent's state and threads) measured
// 1.34-1.48x against 1.53-1.58x in three alternating pairs: not worth losing
// the tear-down that the sanitizer builds check.
// Of the rest, per traced update at that load: the agent's state built about
// 12 ms (libcurl and OpenSSL now load there, which the peer pays at its first
// download), the registry reads before the patch 7-15 ms, the completion
// (marker and record saved with their flushes, the forced manifest-state
// read) 15-20 ms, and the tear-down of the agent's threads 13-25 ms.
// Later, cores 10-12, load 1-3: ours 35-36 ms, peer 22-23 ms (1.52-1.56x).
// Timestamps in a throwaway build put what only the agent pays at about
// 13 ms a run (medians of 9): 1.2 ms before its state is built (arguments,
// logging, token, threads, folders), 5.3 ms of preparation (the install
// record 0.45; the dependency step's registry read 2.6, of which 1.2 is the
// first connection and 0.5 the loading of OpenSSL's default provider, which
// the patcher's signature check pays otherwise; the preparation's two reads
// 1.6; the path checks 0.3), 3.5 ms more inside the same Patcher call (the
// imported manifest, read from its cache and saved there with a flush, 1.2;
// the patch database and the install listing, which the patcher reads ahead
// unless path-case correction is on, as the agent's requests have it,
// about 1: with it off in a throwaway build the call took 1 ms less),
// 2.6 ms of completion (the marker saved with its flush 1.2, the forced
// manifest-state read 1.2) and 0.5 ms more tear-down. A registry answer
// takes 0.4-0.6 ms from request to headers, the first (a new connection)
// 1.2 ms.
// The folders, then the registry client's first-request set-up (its
// transport thread and the provider), now made on the pool while the key
// and the patcher load: in 400 alternating pairs of up-to-date runs at load
// 4-7, 0.9-1.05 ms less per run (the folders alone 0.5); five alternating
// pairs of 11 updates at load 4-8: 1.28-1.61x before, 1.43-1.77x after, and
// 60 updates timed in alternation with the old tool showed no difference
// outside +-2 ms: at such loads the update bench cannot show a millisecond.
// The goal needs about 10 ms more: the four registry answers take 3.2 ms
// of it at the double, the two flushes (marker, cached manifest) about 2,
// the path-case work about 1; the rest is the steps' own file reads (three
// install lookups, each reading the marker twice) and hops between threads.
// At loads of 4-9 the update's wall time swings between 40 and 250 ms from
// run to run (the flushes wait for a disk other work shares), so a change is
// now measured against the build before it in the same runs
// (PATCH_REQUEST_BENCH_BASELINE) and, with PATCH_REQUEST_BENCH_TRACE, on the
// step it touches: the completion is the time from the worker's "patcher
// command completed" to "patcher worker stopped" in each side's log.
// The completion's forced manifest-state read sent as the marker and record
// saves begin, and awaited after them: cores 7-10, load 3.7-6.0, 61 traced
// alternating pairs: the completion 6.60 -> 5.15 ms (medians), per-pair
// difference -1.40 ms, shorter in 43 of 61; 41 pairs at load 6.2-9.4:
// 5.50 -> 5.27 ms, -0.84 ms, 25 of 41; repeated with the commit's build,
// 41 pairs at load 7.6-3.6: 4.12 -> 2.48 ms, -0.99 ms, 30 of 41 (the peer
// 42 ms, ours 56-58 ms, 1.32x). The whole update cannot show it at
// such loads (per-pair medians between -1.1 and +3.1 ms over four benches
// of 21-61 pairs).
// Tried and dropped: the dependency step's product read sent on a task of
// its own as the pass began, beside the install record's read (the step
// then shared it through the registry client's cache; stopped for a product
// not installed). Against the build before, 61 traced pairs, cores 7-10,
// load 4.7-10.3: run start to "queued patcher command" 28.35 -> 30.44 ms
// (medians), per-pair +0.73 ms, shorter in 27 of 61; the whole update +6.3
// ms per pair. The install record's read it hides is about 0.45 ms, below
// what these runs resolve, and nothing showed it helping.
//
// Usage: patch_request_bench [BUILD_BIN_DIR] [RUNS]   (default: this program's folder, 5)
//        PATCH_REQUEST_BENCH_TRACE=DIR keeps the agent's DEBUG log of each
//        timed update, between the times its run started and ended, and
//        patcher_tool's (peer-N.log, its JSON lines).
//        PATCH_REQUEST_BENCH_BASELINE=PROGRAM also times another agent_tool
//        (an earlier build) on the same releases in every run, before or
//        after ours in turn, and reports its median and the median of the
//        per-run differences: a change measured against the build before it.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/state/installs_file.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/command.hpp"
#include "testing/support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::run_command;

namespace {

constexpr const char* kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr const char* kModule = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kGroup = "99999999-0000-4000-8000-000000000000";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "patch_request_bench: " << what << '\n';
  std::exit(1);
}

testing_support::CommandResult must(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (r.exit_code != 0) fail(argv[0] + " failed: " + r.out + r.err);
  return r;
}

// The served body bytes of the log lines after `offset` whose URI contains `part`.
std::uint64_t served_bytes(const fs::path& log, std::uintmax_t offset, const std::string& part) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(offset));
  std::uint64_t total = 0;
  for (std::string uri, bytes; in >> uri >> bytes;) {
    if (uri.find(part) != std::string::npos) total += std::stoull(bytes);
  }
  return total;
}

std::uintmax_t log_size(const fs::path& log) {
  std::error_code ec;
  const auto n = fs::file_size(log, ec);
  return ec ? 0 : n;
}

// Waits until nginx has written the lines of finished requests.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// The registry's view of the product: one module at `manifest_id`.
std::string catalogue(const std::string& manifest_id, const std::string& base_url) {
  const json module = {{"module_id", kModule}, {"module_slug", "game"}, {"background", false}};
  json detail = {{"product", {{"id", kProduct}, {"slug", "sample"}, {"name", "Sample"}, {"description", "D"}, {"product_profile", "Live"}}},
                 {"modules", json::array({{{"module_id", kModule}, {"module_slug", "game"}, {"name", "game"}, {"description", "d"},
                                           {"background", false}}})}};
  json resolved = module;
  resolved["endpoint_group_id"] = kGroup;
  resolved["manifest_id"] = manifest_id;
  json resolve = {{"product_id", kProduct}, {"product_slug", "sample"}, {"product_profile", "Live"},
                  {"modules", json::array({resolved})},
                  {"endpoint_groups", json::array({{{"endpoint_group_id", kGroup}, {"base_urls", {base_url}}}})}};
  json state = module;
  state["active_manifest_id"] = manifest_id;
  json manifest_state = {{"product_id", kProduct}, {"modules", json::array({state})}};
  return json{{"products", json::array({{{"id", kProduct}, {"detail", detail}, {"resolve", json::array({resolve})},
                                         {"manifest_state", json::array({manifest_state})}}})}}
      .dump();
}

// A data root listing `root`, whose marker names the product with its module
// and nothing installed yet.
void write_install(const fs::path& data_root, const fs::path& root) {
  fs::create_directories(root);
  fs::create_directories(data_root);
  duskline::install_metadata::InstallMetadata m;
  m.product_id = runtime::Uuid::parse(kProduct).value();
  m.product_slug = "sample";
  m.modules = {{runtime::Uuid::parse(kModule).value(), std::nullopt, duskline::install_metadata::InstalledModuleState::Active}};
  std::ofstream(duskline::install_metadata::marker_path(root), std::ios::binary)
      << duskline::install_metadata::serialize_install_metadata(m).value();
  std::ofstream(duskline::state::installs_file_path(data_root), std::ios::binary)
      << duskline::state::serialize_installs({root.string()}).value();
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The agent's log of one timed update between the wall-clock times (seconds
// since 1970) its run started and ended, so that its steps can be lined up
// against the run.
void write_trace(const fs::path& file, std::chrono::system_clock::time_point started, const std::string& log) {
  auto stamp = [](std::chrono::system_clock::time_point t) {
    return fmt::format("{:.6f}", std::chrono::duration<double>(t.time_since_epoch()).count());
  };
  std::ofstream(file, std::ios::binary) << "run started " << stamp(started) << '\n'
                                        << log << "run ended " << stamp(std::chrono::system_clock::now()) << '\n';
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = argc > 1 ? fs::path(argv[1]) : fs::absolute(argv[0]).parent_path();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // PATCH_REQUEST_BENCH_TRACE=DIR: the agent logs at DEBUG (which costs it
  // some time) and each timed update's log is kept in DIR.
  const char* trace = ::getenv("PATCH_REQUEST_BENCH_TRACE");
  const fs::path trace_dir = trace != nullptr ? fs::path(trace) : fs::path();
  const char* baseline_env = ::getenv("PATCH_REQUEST_BENCH_BASELINE");
  const fs::path baseline = baseline_env != nullptr ? fs::path(baseline_env) : fs::path();
  const fs::path source_root = fs::path(ORV_SOURCE_DIR);
  testing_support::TempDir work("orv-patch-request-bench");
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

  // nginx logging every request's URI and body bytes.
  const fs::path ng = work / "nginx", access_log = ng / "access.log";
  fs::create_directories(ng / "temp");
  const auto port = content_services::free_port();
  std::ofstream(ng / "nginx.conf") << fmt::format(
      "daemon off; master_process off; worker_processes 1; pid {w}/nginx.pid; error_log {w}/error.log warn;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{ default_type application/octet-stream; sendfile on;\n"
      "  log_format bytes '$request_uri $body_bytes_sent'; access_log {w}/access.log bytes;\n"
      "  client_body_temp_path {w}/temp/b; proxy_temp_path {w}/temp/p; fastcgi_temp_path {w}/temp/f;\n"
      "  uwsgi_temp_path {w}/temp/u; scgi_temp_path {w}/temp/s;\n"
      "  server {{ listen 127.0.0.1:{port}; root {r}; }} }}\n",
      fmt::arg("w", ng.string()), fmt::arg("port", port), fmt::arg("r", www.string()));
  auto nginx = content_services::BackgroundProcess::start(
      {"/usr/sbin/nginx", "-p", ng.string(), "-e", (ng / "error.log").string(), "-c", (ng / "nginx.conf").string()});
  content_services::wait_for_port(port, "nginx");
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // The double's answers without the 40 ms its default pace adds to each.
  ::setenv("REGISTRY_DOUBLE_NO_DELAY", "1", 1);
  registry_double::RegistryDouble registry(work.path());
  // agent_tool reads these from its environment; set here rather than through
  // env(1), so the timed run starts one program, as the peer's does.
  ::setenv("DUSKLINE_MANIFEST_PUBLIC_KEY", (work / "pub.der").c_str(), 1);
  ::setenv("DUSKLINE_REGISTRY_URL", registry.base_url().c_str(), 1);
  const std::string token = (work / "token").string();
  std::ofstream(token) << "tok\n";

  std::vector<double> ours, peer, baseline_runs, differences;
  std::uint64_t ours_bytes = 0, peer_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    // Peer: patcher_tool on a fresh install and database.
    const fs::path peer_root = work / "peer" / std::to_string(run);
    auto patcher_tool = [&](const std::string& id, bool traced) {
      std::vector<std::string> argv{(bin / "patcher_tool").string(), "patch", (peer_root / "install").string(), "--manifest",
                                    base + "/manifests/" + id + ".manifest", "--public-key", (work / "pub.der").string(),
                                    "--database", (peer_root / "patch.db").string(), "--json"};
      if (traced) {
        argv.insert(argv.end(), {"--log-file", (trace_dir / fmt::format("peer-{}.log", run)).string(), "--log-level", "debug"});
      }
      must(argv);
    };
    patcher_tool(v1, false);
    settle();
    auto mark = log_size(access_log);
    peer.push_back(seconds_of([&] { patcher_tool(v2, !trace_dir.empty()); }));
    settle();
    peer_bytes = served_bytes(access_log, mark, "/bundles/");

    // Ours (and the baseline's): agent_tool on a fresh data root and install root.
    auto update = [&](const fs::path& program, const std::string& side, bool traced) {
      const fs::path root = work / side / std::to_string(run);
      write_install(root / "data", root / "game");
      std::string log;
      auto agent_tool = [&] {
        std::vector<std::string> argv{program.string(), "patch", kProduct, "--data-root", (root / "data").string(),
                                      "--token-file", token};
        if (traced) argv.push_back("--debug");
        log = must(argv).err;
      };
      registry.catalogue(catalogue(v1, base));
      agent_tool();
      registry.catalogue(catalogue(v2, base));
      settle();
      const auto before = log_size(access_log);
      const auto started = std::chrono::system_clock::now();
      const double seconds = seconds_of(agent_tool);
      if (traced) write_trace(trace_dir / fmt::format("{}update-{}.log", side == "base" ? "baseline-" : "", run), started, log);
      settle();
      return std::pair{seconds, served_bytes(access_log, before, "/bundles/")};
    };
    const bool baseline_first = !baseline.empty() && run % 2 == 1;
    double base_s = 0;
    if (baseline_first) base_s = update(baseline, "base", !trace_dir.empty()).first;
    const auto [ours_run, bytes] = update(bin / "agent_tool", "ours", !trace_dir.empty());
    ours.push_back(ours_run);
    ours_bytes = bytes;
    if (!baseline.empty() && !baseline_first) base_s = update(baseline, "base", !trace_dir.empty()).first;
    if (!baseline.empty()) {
      baseline_runs.push_back(base_s);
      differences.push_back(ours_run - base_s);
      std::cerr << fmt::format("run {}: ours {:.1f} ms, baseline {:.1f} ms ({} first)\n", run, ours_run * 1000, base_s * 1000,
                               baseline_first ? "baseline" : "ours");
    }
  }

  // What each side pays only for starting its program (loader, static
  // initialisation, argument parsing): part of both wall times above.
  auto start_up = [&](const char* program) {
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) times.push_back(seconds_of([&] { must({(bin / program).string(), "--help"}); }));
    return median(times);
  };
  const double ours_start = start_up("agent_tool"), peer_start = start_up("patcher_tool");

  const double ours_s = median(ours), peer_s = median(peer);
  const double ratio = peer_s > 0 ? ours_s / peer_s : 0;
  std::cout << fmt::format("update v1 -> v2 of the sample game, median of {} runs\n", runs);
  std::cout << fmt::format("  agent_tool patch    {:8.3f} s  {:>10} bundle bytes  {:.3f}x patcher_tool\n", ours_s, ours_bytes, ratio);
  std::cout << fmt::format("  patcher_tool patch  {:8.3f} s  {:>10} bundle bytes\n", peer_s, peer_bytes);
  std::cout << fmt::format("  program start-up (--help, median of 20): agent_tool {:.1f} ms, patcher_tool {:.1f} ms\n",
                           ours_start * 1000, peer_start * 1000);
  if (!baseline.empty()) {
    std::cout << fmt::format("  baseline agent_tool {:8.3f} s  ({})\n", median(baseline_runs), baseline.string());
    std::cout << fmt::format("  ours - baseline, median of the per-run differences: {:+.2f} ms\n", median(differences) * 1000);
  }
  const bool goal = ratio <= 1.1 && ours_bytes == peer_bytes;
  std::cout << (goal ? "goal met: at most 1.1x the wall time, equal bundle bytes\n" : "goal missed\n");
  return 0;
}
