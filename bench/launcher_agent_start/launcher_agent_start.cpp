// The launcher's agent start against the agent's own start-up, 20 rounds each.
//   ours: the services driver (installed as "orvalinde launcher") asked for
//         the API URL: from the request to the answer, and from "down" (the
//         agent launched) to "up" (URL file read, health probe passed);
//   peer: the same agent executed directly, with the same guard child and
//         token: from exec to its URL file.
// The launcher polls the URL file every 200 ms and then probes once, so its
// launch-to-up should exceed the peer by at most one poll plus a probe
// (250 ms). Usage: bench_launcher_agent_start [agent program]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/child_process.hpp"
#include "testing/launcher_install/launcher_install.hpp"
#include "testing/support/command.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int kRounds = 20;

double ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double slowest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path agent = argc > 1 ? fs::path(argv[1]) : fs::path(testing_support::built_program("duskline"));
  testing_support::LauncherInstall install(agent);
  install.environment["DUSKLINE_WORKER_THREADS"] = "2";

  std::vector<double> call_to_answer, down_to_up, exec_to_file;
  for (int round = 0; round < kRounds; ++round) {
    {
      testing_support::DriverProcess driver(install);
      const auto start = Clock::now();
      driver.send(R"({"call":"get_services_api_url"})");
      std::optional<Clock::time_point> down, up;
      for (;;) {
        auto line = driver.read_line(std::chrono::seconds(20));
        if (!line) {
          std::fprintf(stderr, "bench_launcher_agent_start: no answer from the driver\n");
          return 1;
        }
        const auto value = json::parse(*line);
        if (value.contains("reject")) {
          std::fprintf(stderr, "bench_launcher_agent_start: the start failed: %s\n", value["reject"].dump().c_str());
          return 1;
        }
        if (value.contains("event")) {
          const auto status = value["payload"]["status"].get<std::string>();
          if (status == "down") down = Clock::now();
          if (status == "up") up = Clock::now();
          continue;
        }
        call_to_answer.push_back(ms_since(start));
        break;
      }
      if (down && up) down_to_up.push_back(ms_since(*down, *up));
      driver.close_input();
      driver.wait(std::chrono::seconds(10));
    }
    {
      testing_support::DriverProcess guard(install, {"--duskline-lifetime-guard"});
      const auto url_file = install.runtime_dir() / ("bench-" + std::to_string(round) + ".json");
      platform::process::SpawnOptions options;
      options.program = install.folder() / "duskline";
      options.args = {"--launcher-pid", std::to_string(guard.pid()), "--url-file", url_file.string()};
      for (const auto& [name, value] : install.environment) options.extra_environment.emplace_back(name, value);
      options.extra_environment.emplace_back("DUSKLINE_TOKEN", "0b9f3f5e-8a43-4c0e-9d55-3b8c1f2a7e61");
      const auto start = Clock::now();
      auto child = platform::process::spawn(options);
      if (!child) {
        std::fprintf(stderr, "bench_launcher_agent_start: cannot start %s\n", options.program.c_str());
        return 1;
      }
      while (!fs::exists(url_file) && Clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      exec_to_file.push_back(ms_since(start));
      guard.close_input();
      (void)guard.wait(std::chrono::seconds(5));
      if (auto ended = child->wait_for(std::chrono::milliseconds(5000)); !ended || !*ended) (void)child->kill();
      (void)child->wait_for(std::chrono::milliseconds(1000));
      fs::remove(url_file);
    }
  }
  const double ours = median(down_to_up);
  const double peer = median(exec_to_file);
  std::printf("launcher agent start, %d rounds (agent %s)\n", kRounds, agent.c_str());
  std::printf("  request to answer   median %7.1f ms  slowest %7.1f ms\n", median(call_to_answer), slowest(call_to_answer));
  std::printf("  launch to \"up\"      median %7.1f ms  slowest %7.1f ms\n", ours, slowest(down_to_up));
  std::printf("  peer: exec to file  median %7.1f ms  slowest %7.1f ms\n", peer, slowest(exec_to_file));
  std::printf("  ratio launch-to-up / exec-to-file: %.2f; extra %.1f ms; within one poll (250 ms): %s\n", ours / peer,
              ours - peer, ours - peer <= 250.0 ? "yes" : "no");
  return 0;
}
