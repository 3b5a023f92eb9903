#pragma once
// The Linux ServiceEnvironment: the guard child (this launcher's own
// executable in lifetime-guard mode, its standard input a pipe only we hold),
// the agent started with --launcher-pid <guard> --url-file <path> and its
// token in DUSKLINE_TOKEN (never on a command line), either directly or
// through the configured elevation helper, the URL-file reading, the 2 s
// health probe, timers, the clock and tasks on the launcher's io_context.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "launcher/services/service_environment.hpp"
#include "platform/process/child_process.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::services {

class LinuxServiceProcess final : public ServiceProcess {
 public:
  LinuxServiceProcess(platform::process::Child guard, std::optional<platform::process::Child> agent)
      : guard_(std::move(guard)), agent_(std::move(agent)) {}
  std::expected<bool, std::string> try_wait() override;
  // Closes the guard's pipe, waits up to 1 s for the guard (then kills it and
  // waits 1 s more), then up to 5 s for the agent, which is never killed.
  std::expected<void, std::string> stop() override;

 private:
  platform::process::Child guard_;
  std::optional<platform::process::Child> agent_;
};

// Ends the guard child: close its pipe, poll 1 s, SIGKILL, poll 1 s.
std::expected<void, std::string> stop_guard_child(platform::process::Child& guard);

// Starts the guard child and the agent; "elevation_declined" or "elevation_failed".
std::expected<std::unique_ptr<ServiceProcess>, std::string> launch_agent(const std::filesystem::path& launcher_executable,
                                                                         const std::string& elevation_helper,
                                                                         const ServiceLaunchRequest& request);

// One GET of <base>/v1/health with the run's bearer token; healthy on 2xx.
bool probe_health(const std::string& api_base_url, const std::string& token, std::chrono::milliseconds limit);

class LinuxServiceEnvironment final : public ServiceEnvironment {
 public:
  LinuxServiceEnvironment(boost::asio::io_context& io, std::filesystem::path launcher_executable,
                          std::string elevation_helper)
      : io_(io), launcher_executable_(std::move(launcher_executable)), elevation_helper_(std::move(elevation_helper)) {}

  std::expected<std::unique_ptr<ServiceProcess>, std::string> launch_elevated(
      const ServiceLaunchRequest& request) override;
  std::optional<std::string> read_api_base_url(const std::filesystem::path& url_file) override;
  void remove_file(const std::filesystem::path& path) override;
  boost::asio::awaitable<bool> check_health(std::string api_base_url, std::string token) override;
  boost::asio::awaitable<bool> sleep(MonotonicClock::duration duration, runtime::CancellationToken cancel) override;
  MonotonicClock::time_point now() override { return MonotonicClock::now(); }
  SpawnedTask spawn(std::function<boost::asio::awaitable<void>(runtime::CancellationToken)> task) override;

 private:
  boost::asio::io_context& io_;
  std::filesystem::path launcher_executable_;
  std::string elevation_helper_;
  // The health probes block for up to 2 s each, so they run here rather
  // than on the runtime's threads. Last, so it ends first: the environment's
  // end waits for a probe still running, which would otherwise resume its
  // caller on a runtime that may be gone by then.
  runtime::BlockingPool probes_{2};
};

}  // namespace launcher::services
