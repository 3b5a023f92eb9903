/*
 * Supplies what the shell tests run on: a window host that records calls instead of opening
 * windows, a service environment that declines launches, a scripted updater, and the fixture that
 * wires them into a ShellApp with a dispatcher. Commands enter through ShellFixture::call,
 * background work runs on the fixture's two worker threads, and posted window tasks run on the
 * host's own thread. Tests read the results as copies taken under the host's lock or from the log
 * file. The order of teardown matters, because tasks must end while the loop that runs them is
 * still turning.
 */
#include "launcher/shell/tests/support/shell_fixture.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "launcher/core/paths/launcher_paths.hpp"
#include "runtime/async/race.hpp"

namespace launcher::shell::test {

// The work guard keeps run() from returning while no task is queued. The thread uses main_ at
// once, so it has to be initialised after it.
RecordingHost::RecordingHost() : work_(boost::asio::make_work_guard(main_)), thread_([this] { main_.run(); }) {}

RecordingHost::~RecordingHost() { stop(); }

// Tasks still queued are dropped, not run. It may be called twice, as the fixture's destructor
// does before the host's own, since the second call finds no thread to join. Calling it from the
// host's thread would make that thread join itself.
void RecordingHost::stop() {
  work_.reset();
  main_.stop();
  if (thread_.joinable()) thread_.join();
}

void RecordingHost::post(std::function<void()> task) { boost::asio::post(main_, std::move(task)); }

void RecordingHost::request_exit(int code) {
  std::lock_guard lock(lock_);
  // The first code wins, while each request is still added to the actions.
  if (!exit_code_) exit_code_ = code;
  actions_.push_back("exit " + std::to_string(code));
}

// Tests match these strings exactly, for example "create main 1280x720 undecorated", with the
// sizes cut to whole numbers. The scripted failure comes first and records nothing; a label that
// is already open succeeds without a second entry.
std::expected<void, std::string> RecordingHost::create_window(const WindowSpec& spec) {
  std::lock_guard lock(lock_);
  if (fail_creation && fail_creation->first == spec.label) return std::unexpected(fail_creation->second);
  if (std::ranges::find(windows_, spec.label) != windows_.end()) return {};
  windows_.push_back(spec.label);
  actions_.push_back("create " + spec.label + " " + std::to_string(static_cast<int>(spec.width)) + "x" +
                     std::to_string(static_cast<int>(spec.height)) + (spec.decorations ? "" : " undecorated") +
                     (spec.disable_gpu ? " no-gpu" : ""));
  return {};
}

// Shares the label list and the scripted failure with create_window, but records "open" and the
// address.
std::expected<void, std::string> RecordingHost::create_external_window(const ExternalWindowSpec& spec) {
  std::lock_guard lock(lock_);
  if (fail_creation && fail_creation->first == spec.label) return std::unexpected(fail_creation->second);
  if (std::ranges::find(windows_, spec.label) != windows_.end()) return {};
  windows_.push_back(spec.label);
  actions_.push_back("open " + spec.label + " " + std::to_string(static_cast<int>(spec.width)) + "x" +
                     std::to_string(static_cast<int>(spec.height)) + " " + spec.url);
  return {};
}

// Only records the request: has_window stays true until destroy removes the label.
std::expected<void, std::string> RecordingHost::close(std::string_view label) {
  std::lock_guard lock(lock_);
  actions_.push_back("close " + std::string(label));
  return {};
}

bool RecordingHost::has_window(std::string_view label) const {
  std::lock_guard lock(lock_);
  return std::ranges::find(windows_, label) != windows_.end();
}

void RecordingHost::show(std::string_view label) {
  std::lock_guard lock(lock_);
  actions_.push_back("show " + std::string(label));
}

void RecordingHost::focus(std::string_view label) {
  std::lock_guard lock(lock_);
  actions_.push_back("focus " + std::string(label));
}

void RecordingHost::destroy(std::string_view label) {
  std::lock_guard lock(lock_);
  std::erase(windows_, std::string(label));
  actions_.push_back("destroy " + std::string(label));
}

std::expected<void, std::string> RecordingHost::set_title(std::string_view label, std::string_view title) {
  std::lock_guard lock(lock_);
  actions_.push_back("title " + std::string(label) + " " + std::string(title));
  return {};
}

void RecordingHost::emit(std::string_view event, const nlohmann::ordered_json& payload,
                         const std::optional<std::string>& target) {
  std::lock_guard lock(lock_);
  // nlohmann::json sorts object keys, so the dump of the ordered payload is kept beside it for
  // tests that check key order.
  events_.push_back({std::string(event), nlohmann::json(payload), payload.dump(), target});
  actions_.push_back("event " + std::string(event));
}

// Returns a copy, so a test can walk it while other threads add entries. Iterators from two calls
// belong to different lists and must not be mixed.
std::vector<std::string> RecordingHost::actions() const {
  std::lock_guard lock(lock_);
  return actions_;
}

std::vector<Emitted> RecordingHost::events() const {
  std::lock_guard lock(lock_);
  return events_;
}

std::optional<int> RecordingHost::exit_code() const {
  std::lock_guard lock(lock_);
  return exit_code_;
}

// Service environment in which no launch succeeds: launch_elevated answers "elevation_declined",
// after waiting for release() if hold() was called. Health checks answer false and no API address
// is found, while time, sleeping and spawned tasks are real and run on the fixture's loop.
class ScriptedAgent final : public services::ServiceEnvironment {
 public:
  explicit ScriptedAgent(boost::asio::io_context& io) : io_(io) {}

  void hold() {
    std::lock_guard lock(lock_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(lock_);
      held_ = false;
    }
    released_.notify_all();
  }

  std::expected<std::unique_ptr<services::ServiceProcess>, std::string> launch_elevated(
      const services::ServiceLaunchRequest&) override {
    std::unique_lock lock(lock_);
    // Blocks the calling thread, not just a coroutine, until release(); the predicate lets an
    // unheld launch pass straight through.
    released_.wait(lock, [this] { return !held_; });
    return std::unexpected(std::string("elevation_declined"));
  }
  std::optional<std::string> read_api_base_url(const std::filesystem::path&) override { return std::nullopt; }
  void remove_file(const std::filesystem::path&) override {}
  boost::asio::awaitable<bool> check_health(std::string, std::string) override { co_return false; }
  boost::asio::awaitable<bool> sleep(services::MonotonicClock::duration duration,
                                     runtime::CancellationToken cancel) override {
    co_return co_await runtime::async::sleep_for(duration, cancel);
  }
  services::MonotonicClock::time_point now() override { return services::MonotonicClock::now(); }
  services::SpawnedTask spawn(std::function<boost::asio::awaitable<void>(runtime::CancellationToken)> task) override {
    runtime::CancellationToken token;
    // The task and the returned SpawnedTask get the same token, which ties the handle to the
    // running task.
    boost::asio::co_spawn(io_, task(token), boost::asio::detached);
    return services::SpawnedTask(token);
  }

 private:
  boost::asio::io_context& io_;
  std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;
};

StubUpdater::Check StubUpdater::found(const std::string& version) {
  return {std::optional<updates::FoundUpdate>(updates::FoundUpdate{{version, "1.0.128", "", ""}, nullptr})};
}

boost::asio::awaitable<std::expected<std::optional<updates::FoundUpdate>, updates::UpdateError>> StubUpdater::check() {
  // Answers follow the script in order, and calls beyond its end report no update, so an empty
  // script means there is nothing to install.
  const int at = check_calls++;
  if (at < static_cast<int>(checks.size())) co_return checks[static_cast<std::size_t>(at)].result;
  co_return std::optional<updates::FoundUpdate>();
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, updates::UpdateError>> StubUpdater::download(
    const updates::FoundUpdate&, updates::DownloadProgress on_chunk) {
  // Progress is reported for each chunk before the result, even when that result is an error, so a
  // test can see 100% followed by a failure.
  for (const auto& [chunk, length] : chunks) on_chunk(chunk, length);
  co_return download_result;
}

boost::asio::awaitable<std::expected<void, updates::UpdateError>> StubUpdater::install(const updates::FoundUpdate&,
                                                                                       std::span<const std::uint8_t>) {
  co_return std::unexpected(updates::UpdateError{updates::UpdateErrorKind::Installation, "not in tests"});
}

namespace {

const orvalinde_launcher::ApplicationContext& shared_context() {
  // Built once and shared by the fixtures, so the reference stays valid for as long as they live.
  static const auto context = orvalinde_launcher::context();
  return context;
}

}  // namespace

// Points the known folders into the temporary directory and leaves other variables unset, so logs
// and settings do not touch the user's own. The lookup holds its own copy of the root path.
ShellFixture::ShellFixture(distribution::Distribution distribution)
    : environment_{[root = root_.path()](std::string_view name) -> std::optional<std::string> {
                     if (name == "LOCALAPPDATA") return (root / "local").string();
                     if (name == "ProgramData") return (root / "programdata").string();
                     if (name == "TEMP") return (root / "tmp").string();
                     return std::nullopt;
                   },
                   root_.path() / "install"},
      log_(environment_),
      settings_(environment_),
      work_(boost::asio::make_work_guard(io_)),
      agent_(std::make_shared<ScriptedAgent>(io_)),
      desktop_{services::ServiceRuntime(agent_)},
      app_(std::make_unique<ShellApp>(ShellApp{.context = shared_context(),
                                               .environment = environment_,
                                               .log = log_,
                                               .settings = settings_,
                                               .verification = verification_,
                                               .distribution = distribution,
                                               .desktop = desktop_,
                                               .startup = startup_,
                                               .io = io_,
                                               .windows = host_,
                                               .open_with_shell = {},
                                               .check_health = {},
                                               .url_directory = root_.path() / "run",
                                               .updater = nullptr,
                                               .timings = {},
                                               .sign_in = {},
                                               .device_identity = {},
                                               .pool = &pool_})),
      dispatcher_(*app_) {
  std::filesystem::create_directories(root_.path() / "install");
  // Started last, when the members the handlers use are complete. With two threads, one blocked
  // handler does not hold up the loop.
  for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
}

// The host goes first, so no window task runs during the rest. The agent is released before
// shutdown and drain, which could otherwise wait on a held launch, and the loop is stopped only
// after drain, because the tasks need it to finish.
ShellFixture::~ShellFixture() {
  host_.stop();
  startup_.stop();
  agent_->release();
  (void)desktop_.service_runtime.shutdown();
  // Every task of the sequence has ended before the loop stops: none is left
  // suspended behind it.
  EXPECT_TRUE(startup_.drain(std::chrono::seconds(10)));
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
}

void ShellFixture::hold_launch() { agent_->hold(); }
void ShellFixture::release_launch() { agent_->release(); }

// Removes the leading stamp, so "[1234] [startup] x" becomes "[startup] x" and lines can be
// compared exactly. Without a log path the list is empty.
std::vector<std::string> ShellFixture::log_lines() const {
  std::vector<std::string> out;
  auto path = log_.path();
  if (!path) return out;
  std::ifstream in(*path);
  const std::regex stamp(R"(^\[\d+\] )");
  for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, stamp, ""));
  return out;
}

// Polls every 5 ms on the test's thread and holds no lock, so the condition should read shared
// state through accessors that lock. It is checked before the deadline, so one that already holds
// returns at once.
bool ShellFixture::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

CommandResult ShellFixture::call(const std::string& name, nlohmann::json args, const std::string& window) {
  std::promise<CommandResult> answer;
  auto future = answer.get_future();
  // A promise can only be moved, so the shared pointer is what lets the callback be copied.
  auto shared = std::make_shared<std::promise<CommandResult>>(std::move(answer));
  CommandCall call{name, std::move(args), window, [shared](CommandResult result) { shared->set_value(std::move(result)); }};
  if (!dispatcher_.invoke(std::move(call))) return std::unexpected(command_not_found(name));
  // Waits without a limit, so a command that never answers hangs the test. Unknown names have to
  // return above, since their callback is never run.
  return future.get();
}

}  // namespace launcher::shell::test
