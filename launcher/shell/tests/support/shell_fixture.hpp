#pragma once
// A ShellApp over doubles: a window host that records every request on a
// thread of its own (the "window thread"), an agent environment whose launch
// answers as the test says, and every folder in a temporary one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "launcher/shell/bridge/dispatcher.hpp"
#include "launcher/shell/shell_app.hpp"
#include "testing/support/temp_dir.hpp"

namespace launcher::shell::test {

struct Emitted {
  std::string event;
  nlohmann::json payload;
  std::string text;  // the payload as the page gets it, keys in their order
  std::optional<std::string> target;
};

class RecordingHost final : public WindowHost {
 public:
  RecordingHost();
  ~RecordingHost() override;
  // Ends the window thread; queued tasks are dropped.
  void stop();

  void post(std::function<void()> task) override;
  void request_exit(int code) override;
  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  std::expected<void, std::string> create_external_window(const ExternalWindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  void show(std::string_view label) override;
  void focus(std::string_view label) override;
  void unminimize(std::string_view) override {}
  void destroy(std::string_view label) override;
  std::expected<void, std::string> minimize(std::string_view) override { return {}; }
  std::expected<void, std::string> close(std::string_view label) override;
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload, const std::optional<std::string>& target) override;
  std::optional<std::string> pick(PickKind, const std::optional<std::string>&) override { return std::nullopt; }

  // Copies, under the lock.
  std::vector<std::string> actions() const;  // "create main", "show splash", "destroy splash", ...
  std::vector<Emitted> events() const;
  std::optional<int> exit_code() const;
  // The window creation that fails ("main" or "splash"), with its text.
  std::optional<std::pair<std::string, std::string>> fail_creation;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> windows_;
  std::vector<std::string> actions_;
  std::vector<Emitted> events_;
  std::optional<int> exit_code_;
  boost::asio::io_context main_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The agent's launch: declined, or held until released and then declined.
class ScriptedAgent;

class StubUpdater final : public StartupUpdater {
 public:
  struct Check {
    std::expected<std::optional<updates::FoundUpdate>, updates::UpdateError> result;
  };
  // An update of `version` as a check finds it.
  static Check found(const std::string& version);
  std::vector<Check> checks;  // one per attempt, in order
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
  std::expected<std::vector<std::uint8_t>, updates::UpdateError> download_result;
  std::atomic<int> check_calls = 0;

  boost::asio::awaitable<std::expected<std::optional<updates::FoundUpdate>, updates::UpdateError>> check() override;
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, updates::UpdateError>> download(
      const updates::FoundUpdate&, updates::DownloadProgress on_chunk) override;
  boost::asio::awaitable<std::expected<void, updates::UpdateError>> install(const updates::FoundUpdate&,
                                                                            std::span<const std::uint8_t>) override;
  void restart() override {}
};

class ShellFixture {
 public:
  explicit ShellFixture(distribution::Distribution distribution = distribution::Distribution::Standalone);
  ~ShellFixture();

  ShellApp& app() { return *app_; }
  RecordingHost& host() { return host_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  // Holds every agent launch until release_launch().
  void hold_launch();
  void release_launch();

  std::vector<std::string> log_lines() const;  // without the time stamp
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Calls a command as the page in `window` would; its answer.
  CommandResult call(const std::string& name, nlohmann::json args, const std::string& window = "main");

 private:
  testing_support::TempDir root_{"orv-shell"};
  Environment environment_;
  desktop_log::DesktopLog log_;
  paths::SettingsStore settings_;
  migration::Verification verification_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  runtime::BlockingPool pool_{2};
  std::shared_ptr<ScriptedAgent> agent_;
  DesktopState desktop_;
  StartupState startup_;
  RecordingHost host_;
  std::unique_ptr<ShellApp> app_;
  Dispatcher dispatcher_;
};

}  // namespace launcher::shell::test
