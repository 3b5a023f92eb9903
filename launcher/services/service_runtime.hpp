#pragma once
// ServiceRuntime: the launcher's one owner of the background agent. It starts
// the agent, waits for its URL file and a healthy probe, watches it and starts
// it again when it fails (at most three attempts in 30 s), reports every change
// as `services:status`, and stops it when the launcher closes.
//
// Copies share one runtime (the supervision task holds a copy). Locks: the
// start lock (asynchronous, one holder) serialises every start; the task lock
// is taken before the state lock, never the other way; the listener is called
// with no lock held. Every state change first checks that the state still
// holds the actor's own run (by token), so a concurrent shutdown, update stop
// or newer start always wins and late results are dropped.

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "launcher/services/service_environment.hpp"
#include "runtime/async/async_mutex.hpp"

namespace launcher::services {

struct RuntimeStatus {
  enum class Kind { Down, Up, Error };
  Kind kind = Kind::Down;
  std::string api_base_url;  // Up
  std::string error_code;    // Error

  // {"status", "apiBaseUrl", "errorCode"} in this order, absent values null.
  nlohmann::ordered_json payload() const;
};

using StatusListener = std::function<void(const RuntimeStatus&)>;

struct ServiceRun {
  std::filesystem::path url_file;
  std::filesystem::path executable;
  std::filesystem::path url_directory;
  std::unique_ptr<ServiceProcess> process;
  std::string token;
};

namespace state {
struct Idle {};
struct Starting {
  ServiceRun run;
};
struct Running {
  ServiceRun run;
  std::string api_base_url;
};
struct Failed {
  std::string code;
};
struct StopFailed {
  ServiceRun run;
};
struct Suspended {
  std::variant<std::monostate, std::string, ServiceLaunchConfig> content;
};
struct ShutDown {};
struct ShutDownStopFailed {
  ServiceRun run;
};
}  // namespace state

using ServiceState = std::variant<state::Idle, state::Starting, state::Running, state::Failed, state::StopFailed,
                                  state::Suspended, state::ShutDown, state::ShutDownStopFailed>;

struct StartedRun {
  std::string api_base_url;
  std::string token;
};

class ServiceRuntime {
 public:
  explicit ServiceRuntime(std::shared_ptr<ServiceEnvironment> environment);

  void set_status_listener(StatusListener listener) const;
  void clear_status_listener() const;
  void emit_status(const RuntimeStatus& status) const;

  // Starts the agent unless a live one is recorded (restart false), or anew
  // (restart true, which also forgets earlier restart attempts). The API base
  // URL, or an error code.
  boost::asio::awaitable<std::expected<std::string, std::string>> ensure_running(
      std::expected<std::filesystem::path, std::string> executable, std::filesystem::path url_directory,
      bool restart) const;

  // The current run's token after ensure_running(restart false).
  boost::asio::awaitable<std::expected<std::string, std::string>> ensure_running_token(
      std::expected<std::filesystem::path, std::string> executable, std::filesystem::path url_directory) const;

  // Stops the agent for good; no event, does not wait for the start lock.
  std::expected<void, std::string> shutdown() const;

  // For the self-update, while the caller holds the start lock: stops the
  // agent and records Suspended with what to bring back ("stopped" once shut
  // down, or the stop's code). `restore_after_update` takes that record out:
  // a run's configuration starts the agent again with supervision (the error
  // is the start's code), a failure code is recorded as Failed again, nothing
  // leaves Idle; a state another holder set is left alone.
  runtime::async::AsyncMutex& start_lock() const;
  std::expected<void, std::string> suspend_for_update() const;
  boost::asio::awaitable<std::expected<void, std::string>> restore_after_update() const;

  // Inspection for tests and the driver.
  std::string state_name() const;

 private:
  struct Shared;

  std::expected<void, std::string> stop_current(bool final) const;  // state lock held
  boost::asio::awaitable<std::expected<StartedRun, std::string>> start_and_wait(const ServiceLaunchConfig& config,
                                                                                runtime::CancellationToken cancel) const;
  void start_supervision(const ServiceLaunchConfig& config, const std::string& token, const std::string& url) const;
  void abort_supervision() const;
  bool is_running(const std::string& token) const;
  bool holds_running(const std::string& token) const;
  bool restart_allowed() const;
  // The supervision task's body; static, so the task's frame owns its copy of the runtime.
  static boost::asio::awaitable<void> supervise(ServiceRuntime self, ServiceLaunchConfig config, std::string token,
                                                std::string url, runtime::CancellationToken cancel);

  std::shared_ptr<Shared> shared_;
};

}  // namespace launcher::services
