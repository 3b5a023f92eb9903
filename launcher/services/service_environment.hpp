#pragma once
// What the agent supervision needs of the operating system, as one interface:
// starting the agent with raised rights, reading its URL file, probing its
// health, deleting files, timers, the clock and tasks. The runtime itself
// makes no system call, so every path of it runs against a scripted
// environment in tests; the Linux implementation is LinuxServiceEnvironment.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.hpp"

namespace launcher::services {

using MonotonicClock = std::chrono::steady_clock;

struct ServiceLaunchConfig {
  std::filesystem::path executable;
  std::filesystem::path url_directory;
};

struct ServiceLaunchRequest {
  std::filesystem::path executable;
  std::filesystem::path url_directory;
  std::string token;  // handed to the agent in its environment, never on its command line
  std::filesystem::path url_file;
};

// A started agent with its guard child. Owned by one holder at a time.
class ServiceProcess {
 public:
  virtual ~ServiceProcess() = default;
  // Whether the agent has exited, or an error code; never blocks.
  virtual std::expected<bool, std::string> try_wait() = 0;
  // Ends the guard child and waits for the agent to follow; blocks up to its
  // own time limit. May run again after a failure.
  virtual std::expected<void, std::string> stop() = 0;
};

// The handle on a spawned task: abort makes it stop at its next wait, giving
// back what it holds (a held start lock included). Dropping it leaves the task
// running.
class SpawnedTask {
 public:
  explicit SpawnedTask(runtime::CancellationToken token) : token_(std::move(token)) {}
  void abort() const { token_.cancel(); }

 private:
  runtime::CancellationToken token_;
};

class ServiceEnvironment {
 public:
  virtual ~ServiceEnvironment() = default;
  // Returns once the user has answered any elevation prompt.
  virtual std::expected<std::unique_ptr<ServiceProcess>, std::string> launch_elevated(
      const ServiceLaunchRequest& request) = 0;
  // The URL in the file, or nothing while it is absent, unreadable or not valid.
  virtual std::optional<std::string> read_api_base_url(const std::filesystem::path& url_file) = 0;
  virtual void remove_file(const std::filesystem::path& path) = 0;
  // One probe of GET <base>/v1/health with its own time limit; `token` is the
  // run's token, sent as the bearer credential.
  virtual boost::asio::awaitable<bool> check_health(std::string api_base_url, std::string token) = 0;
  // True when the whole duration passed, false as soon as `cancel` fires.
  virtual boost::asio::awaitable<bool> sleep(MonotonicClock::duration duration, runtime::CancellationToken cancel) = 0;
  virtual MonotonicClock::time_point now() = 0;
  // Runs `task` on the launcher's asynchronous runtime; the token it gets is
  // the one the returned handle's abort fires.
  virtual SpawnedTask spawn(std::function<boost::asio::awaitable<void>(runtime::CancellationToken)> task) = 0;
};

}  // namespace launcher::services
