/*
 * Moves one agent through a state variant that owns its process, so whoever takes the run out of
 * the state also takes over the duty to stop it. A start clears the old run, launches a new one as
 * Starting, polls the process, URL file and health probe, then promotes it to Running and hands it
 * to a supervision task. That task counts failed checks and goes back through the same start path.
 * Shutdown and update suspension skip the start lock and simply change the state; coroutines
 * notice after their next wait, because they compare the state with their own token again.
 */
#include "launcher/services/service_runtime.hpp"

#include <uuid/uuid.h>

#include "runtime/overloaded.hpp"

namespace launcher::services {
namespace {

using namespace std::chrono_literals;

// Start limit and poll pause: without slow probes, a start gets about 75 passes (15 s / 200 ms)
// before it times out.
constexpr auto kStartLimit = 15s;
constexpr auto kStartPoll = 200ms;
// With quick probes, an agent that never answers is given up on about 19 s after its start: 10 s
// of grace, then three checks 3 s apart. Later failures take about 9 s to count.
constexpr auto kSupervisionGrace = 10s;
constexpr auto kCheckInterval = 3s;
constexpr int kFailedChecksForRecovery = 3;
constexpr auto kRestartWindow = 30s;
constexpr std::size_t kRestartsInWindow = 3;

// A UUID in text form has 36 characters; the 37th byte holds the terminating zero that the
// conversion to std::string relies on.
std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

RuntimeStatus down() { return RuntimeStatus{RuntimeStatus::Kind::Down, {}, {}}; }
RuntimeStatus up(std::string url) { return RuntimeStatus{RuntimeStatus::Kind::Up, std::move(url), {}}; }
RuntimeStatus error(std::string code) { return RuntimeStatus{RuntimeStatus::Kind::Error, {}, std::move(code)}; }

// Comparing the token matters as much as the alternative: a newer start is also Starting, but
// under another token. Call with the state lock held.
bool holds_starting(const ServiceState& s, const std::string& token) {
  auto* starting = std::get_if<state::Starting>(&s);
  return starting && starting->run.token == token;
}

// The pointer leads into the state itself, so it is good only while the caller keeps the state
// lock.
const state::Running* running_with(const ServiceState& s, const std::string& token) {
  auto* running = std::get_if<state::Running>(&s);
  return running && running->run.token == token ? running : nullptr;
}

}  // namespace

nlohmann::ordered_json RuntimeStatus::payload() const {
  nlohmann::ordered_json out;
  switch (kind) {
    case Kind::Down:
      out["status"] = "down";
      out["apiBaseUrl"] = nullptr;
      out["errorCode"] = nullptr;
      break;
    case Kind::Up:
      out["status"] = "up";
      out["apiBaseUrl"] = api_base_url;
      out["errorCode"] = nullptr;
      break;
    case Kind::Error:
      out["status"] = "error";
      out["apiBaseUrl"] = nullptr;
      out["errorCode"] = error_code;
      break;
  }
  return out;
}

struct ServiceRuntime::Shared {
  std::shared_ptr<ServiceEnvironment> environment;
  // Guards the state and the process inside it. It is also held across launching and stopping, so
  // anyone needing the state waits for those to finish.
  mutable std::mutex state_lock;
  ServiceState state = state::Idle{};
  runtime::async::AsyncMutex start_lock;
  // Guards the supervision handle, and makes checking the state and storing a new task one step as
  // seen by shutdown and suspension.
  std::mutex task_lock;
  std::optional<SpawnedTask> supervision;
  std::mutex history_lock;
  std::deque<MonotonicClock::time_point> history;
  std::mutex listener_lock;
  // Shared ownership lets emit_status call a copy outside the lock, even if the listener is
  // replaced or cleared meanwhile.
  std::shared_ptr<const StatusListener> listener;
};

ServiceRuntime::ServiceRuntime(std::shared_ptr<ServiceEnvironment> environment) : shared_(std::make_shared<Shared>()) {
  shared_->environment = std::move(environment);
}

void ServiceRuntime::set_status_listener(StatusListener listener) const {
  auto next = std::make_shared<const StatusListener>(std::move(listener));
  std::lock_guard lock(shared_->listener_lock);
  shared_->listener = std::move(next);
}

// An emit_status that took its copy earlier may still make its call after this returns.
void ServiceRuntime::clear_status_listener() const {
  std::lock_guard lock(shared_->listener_lock);
  shared_->listener.reset();
}

void ServiceRuntime::emit_status(const RuntimeStatus& status) const {
  std::shared_ptr<const StatusListener> listener;
  {
    std::lock_guard lock(shared_->listener_lock);
    listener = shared_->listener;
  }
  // Both tests are needed: the pointer is null when no listener is set, and calling an empty
  // std::function would throw.
  if (listener && *listener) (*listener)(status);
}

// Swaps in the target state first, then lets the old state's handler keep it or put something else
// back. A non-final stop never leaves a shut-down or suspended state: it restores it and answers
// "stopped", which is how a start after shutdown is refused. A final stop turns Suspended into
// ShutDown and tries a failed stop again.
std::expected<void, std::string> ServiceRuntime::stop_current(bool final) const {
  auto& current = shared_->state;
  ServiceState old = std::exchange(current, final ? ServiceState(state::ShutDown{}) : ServiceState(state::Idle{}));
  auto stop_run = [&](ServiceRun run) -> std::expected<void, std::string> {
    auto stopped = run.process->stop();
    if (stopped) {
      shared_->environment->remove_file(run.url_file);
      return {};
    }
    // The run goes back into the state because it holds the only handle on the process; a later
    // stop_current can then try again. Its URL file stays until a stop succeeds.
    if (final) {
      current = state::ShutDownStopFailed{std::move(run)};
    } else {
      current = state::StopFailed{std::move(run)};
    }
    return std::unexpected(stopped.error());
  };
  return std::visit(
      runtime::Overloaded{
          [](state::Idle&) -> std::expected<void, std::string> { return {}; },
          [](state::Failed&) -> std::expected<void, std::string> { return {}; },
          [&](state::Starting& s) { return stop_run(std::move(s.run)); },
          [&](state::Running& s) { return stop_run(std::move(s.run)); },
          [&](state::StopFailed& s) { return stop_run(std::move(s.run)); },
          [&](state::ShutDownStopFailed& s) -> std::expected<void, std::string> {
            if (final) return stop_run(std::move(s.run));
            current = std::move(s);
            return std::unexpected(std::string("stopped"));
          },
          [&](state::ShutDown&) -> std::expected<void, std::string> {
            current = state::ShutDown{};
            if (final) return {};
            return std::unexpected(std::string("stopped"));
          },
          [&](state::Suspended& s) -> std::expected<void, std::string> {
            if (final) return {};
            current = std::move(s);
            return std::unexpected(std::string("stopped"));
          },
      },
      old);
}

// Expects the start lock to be held by the caller. Returns the run only if it was still ours when
// it became healthy; otherwise an error code, with the state either settled here or left to
// whoever took over.
boost::asio::awaitable<std::expected<StartedRun, std::string>> ServiceRuntime::start_and_wait(
    const ServiceLaunchConfig& config, runtime::CancellationToken cancel) const {
  auto& env = *shared_->environment;
  // Serves both as the agent's credential and as the identity by which later steps recognise this
  // run.
  const std::string token = new_uuid();
  // The file is named after a second id: its name is visible to every local
  // user, the token must not be.
  const auto url_file = config.url_directory / ("orvalinde-services-" + new_uuid() + ".json");
  {
    // Held from the stop through the launch until Starting is recorded. A shutdown arriving during
    // the elevation prompt therefore waits, then finds the new process in the state and can stop
    // it.
    std::unique_lock lock(shared_->state_lock);
    if (auto stopped = stop_current(false); !stopped) {
      lock.unlock();
      emit_status(error(stopped.error()));
      co_return std::unexpected(stopped.error());
    }
    auto process = env.launch_elevated(ServiceLaunchRequest{config.executable, config.url_directory, token, url_file});
    if (!process) {
      shared_->state = state::Failed{process.error()};
      lock.unlock();
      emit_status(error(process.error()));
      co_return std::unexpected(process.error());
    }
    shared_->state = state::Starting{ServiceRun{url_file, config.executable, config.url_directory,
                                                std::move(*process), token}};
  }
  emit_status(down());
  // Taken after the launch returned, so time spent on the elevation prompt does not count against
  // the limit.
  const auto started = env.now();
  std::optional<std::string> outcome;
  std::optional<std::string> healthy_url;
  while (!outcome && !healthy_url) {
    {
      // Scoped to end before the probe and the sleep: a std::mutex must not stay locked across
      // co_await, as the coroutine may resume on another thread.
      std::lock_guard lock(shared_->state_lock);
      if (!holds_starting(shared_->state, token)) {
        outcome = "stopped";
        break;
      }
      auto exited = std::get<state::Starting>(shared_->state).run.process->try_wait();
      if (!exited) {
        outcome = exited.error();
        break;
      }
      if (*exited) {
        outcome = "crashed";
        break;
      }
    }
    // Exactly 15 s already counts as too late. The lower bound of zero treats a clock reading
    // before the start as no time passed.
    if (std::max(env.now() - started, MonotonicClock::duration::zero()) >= kStartLimit) {
      outcome = "start_timeout";
      break;
    }
    // Read anew in each pass; a file without a healthy answer is no failure, just a reason to poll
    // again.
    if (auto url = env.read_api_base_url(url_file)) {
      if (co_await env.check_health(*url, token)) {
        healthy_url = std::move(url);
        break;
      }
    }
    // Aborted (a shutdown or newer start took over): whoever aborted deals
    // with the recorded run.
    if (!co_await env.sleep(kStartPoll, cancel)) co_return std::unexpected(std::string("stopped"));
  }
  if (healthy_url) {
    std::unique_lock lock(shared_->state_lock);
    // The run can only be moved out of a state we own, so the state is taken out whole, checked,
    // and put back below if it belongs to someone else. The lock hides the temporary Idle.
    ServiceState value = std::exchange(shared_->state, ServiceState(state::Idle{}));
    if (holds_starting(value, token)) {
      shared_->state = state::Running{std::move(std::get<state::Starting>(value).run), *healthy_url};
      lock.unlock();
      // The URL now lives in Running, so the file has done its work.
      env.remove_file(url_file);
      emit_status(up(*healthy_url));
      co_return StartedRun{*healthy_url, token};
    }
    shared_->state = std::move(value);
    co_return std::unexpected(std::string("stopped"));
  }
  std::unique_lock lock(shared_->state_lock);
  // If the run is no longer ours, neither state nor status is touched. If it is, Failed is
  // recorded only after a successful stop; otherwise StopFailed must remain, since overwriting it
  // would drop the process handle. The status carries the reason the start failed, not the stop's
  // error.
  if (holds_starting(shared_->state, token)) {
    if (stop_current(false)) shared_->state = state::Failed{*outcome};
    lock.unlock();
    emit_status(error(*outcome));
  }
  co_return std::unexpected(*outcome);
}

boost::asio::awaitable<std::expected<std::string, std::string>> ServiceRuntime::ensure_running(
    std::expected<std::filesystem::path, std::string> executable, std::filesystem::path url_directory,
    bool restart) const {
  if (!executable) co_return std::unexpected(std::string("elevation_failed"));
  const ServiceLaunchConfig config{*executable, std::move(url_directory)};
  // Held until return, supervision included. Of two simultaneous calls without restart, the second
  // waits, finds Running and gets the same URL instead of launching a second agent.
  auto start_guard = co_await shared_->start_lock.lock();
  if (!restart) {
    std::lock_guard lock(shared_->state_lock);
    // A recorded failure is sticky: calls without restart get its code back and launch nothing.
    if (auto* failed = std::get_if<state::Failed>(&shared_->state)) co_return std::unexpected(failed->code);
    if (auto* running = std::get_if<state::Running>(&shared_->state)) {
      auto exited = running->run.process->try_wait();
      if (!exited) co_return std::unexpected(exited.error());
      // An agent that has exited falls through to a fresh start, without waiting for supervision
      // to notice.
      if (!*exited) co_return running->api_base_url;
    }
  }
  // Done under the start lock, so the old task cannot be in the middle of a restart; if it is
  // queued for the lock, the abort ends that wait.
  abort_supervision();
  if (restart) {
    std::lock_guard lock(shared_->history_lock);
    shared_->history.clear();
  }
  // Nobody cancels this token; a shutdown ends the wait through the state check in the next pass
  // instead.
  auto started = co_await start_and_wait(config, runtime::CancellationToken());
  if (!started) co_return std::unexpected(started.error());
  start_supervision(config, started->token, started->api_base_url);
  co_return started->api_base_url;
}

boost::asio::awaitable<std::expected<std::string, std::string>> ServiceRuntime::ensure_running_token(
    std::expected<std::filesystem::path, std::string> executable, std::filesystem::path url_directory) const {
  auto url = co_await ensure_running(std::move(executable), std::move(url_directory), false);
  if (!url) co_return std::unexpected(url.error());
  // The start lock is free again by now, so the run may have been stopped or replaced since; the
  // state is asked once more.
  std::lock_guard lock(shared_->state_lock);
  if (auto* running = std::get_if<state::Running>(&shared_->state)) co_return running->run.token;
  co_return std::unexpected(std::string("stopped"));
}

void ServiceRuntime::start_supervision(const ServiceLaunchConfig& config, const std::string& token,
                                       const std::string& url) const {
  // With the task lock held from the check to the stored handle, a shutdown either comes first,
  // and no Running is found, or comes after and finds the task to abort.
  std::lock_guard task_lock(shared_->task_lock);
  {
    std::lock_guard lock(shared_->state_lock);
    if (!running_with(shared_->state, token)) return;
  }
  if (shared_->supervision) shared_->supervision->abort();
  // The task may outlive this object, so it captures a copy rather than `this`.
  ServiceRuntime self = *this;
  shared_->supervision = shared_->environment->spawn(
      [self, config, token, url](runtime::CancellationToken cancel) {
        return supervise(self, config, token, url, std::move(cancel));
      });
}

void ServiceRuntime::abort_supervision() const {
  std::optional<SpawnedTask> task;
  {
    std::lock_guard task_lock(shared_->task_lock);
    task = std::exchange(shared_->supervision, std::nullopt);
  }
  if (task) task->abort();
}

bool ServiceRuntime::holds_running(const std::string& token) const {
  std::lock_guard lock(shared_->state_lock);
  return running_with(shared_->state, token) != nullptr;
}

// Unlike holds_running, this also asks the process; an error from try_wait counts as not running.
bool ServiceRuntime::is_running(const std::string& token) const {
  std::lock_guard lock(shared_->state_lock);
  auto* running = std::get_if<state::Running>(&shared_->state);
  if (!running || running->run.token != token) return false;
  auto exited = running->run.process->try_wait();
  return exited && !*exited;
}

// Sliding window: attempts at 0, 10 and 20 s pass, one at 25 s is refused because three are still
// remembered. An entry exactly 30 s old is dropped. Asking also records the attempt, so call this
// once per restart.
bool ServiceRuntime::restart_allowed() const {
  const auto now = shared_->environment->now();
  std::lock_guard lock(shared_->history_lock);
  auto& history = shared_->history;
  std::erase_if(history, [&](MonotonicClock::time_point at) {
    return std::max(now - at, MonotonicClock::duration::zero()) >= kRestartWindow;
  });
  const bool allowed = history.size() < kRestartsInWindow;
  history.push_back(now);
  return allowed;
}

boost::asio::awaitable<void> ServiceRuntime::supervise(ServiceRuntime self, ServiceLaunchConfig config,
                                                       std::string token, std::string url,
                                                       runtime::CancellationToken cancel) {
  auto& env = *self.shared_->environment;
  int failed_checks = 0;
  if (!co_await env.sleep(kSupervisionGrace, cancel)) co_return;
  for (;;) {
    if (!co_await env.sleep(kCheckInterval, cancel)) co_return;
    if (!self.holds_running(token)) co_return;
    const bool running = self.is_running(token);
    // A dead process is not probed; it counts as a failed check straight away.
    const bool healthy = running && co_await env.check_health(url, token);
    // The probe suspends, so the run may have been replaced meanwhile; its result must not count
    // against another run.
    if (!self.holds_running(token)) co_return;
    if (healthy && self.is_running(token)) {
      failed_checks = 0;
      continue;
    }
    // Only failures in a row add up: two failures and then a good check start again from zero.
    if (++failed_checks < kFailedChecksForRecovery) continue;
    auto start_guard = co_await self.shared_->start_lock.lock(cancel);
    if (!start_guard) co_return;
    // While this task queued for the lock, another start may already have replaced the run.
    if (!self.holds_running(token)) co_return;
    if (!self.restart_allowed()) {
      {
        std::lock_guard lock(self.shared_->state_lock);
        if (self.stop_current(false)) self.shared_->state = state::Failed{"crashed"};
      }
      self.emit_status(error("crashed"));
      co_return;
    }
    auto started = co_await self.start_and_wait(config, cancel);
    // No further attempt follows a failed restart: start_and_wait has recorded the failure, or
    // another holder owns the state now.
    if (!started) co_return;
    token = started->token;
    url = started->api_base_url;
    failed_checks = 0;
    // Released before the grace period, which would otherwise keep other starts waiting for 10 s.
    start_guard->reset();
    if (!co_await env.sleep(kSupervisionGrace, cancel)) co_return;
  }
}

// Can be called again: after a failed stop it retries, and once shut down it succeeds at once. May
// block while a launch or another stop holds the state lock.
std::expected<void, std::string> ServiceRuntime::shutdown() const {
  std::expected<void, std::string> result;
  {
    std::lock_guard task_lock(shared_->task_lock);
    if (auto task = std::exchange(shared_->supervision, std::nullopt)) task->abort();
    std::lock_guard lock(shared_->state_lock);
    result = stop_current(true);
  }
  // Comes after the locks are released, and happens even when the stop failed.
  clear_status_listener();
  return result;
}

runtime::async::AsyncMutex& ServiceRuntime::start_lock() const { return shared_->start_lock; }

std::expected<void, std::string> ServiceRuntime::suspend_for_update() const {
  std::lock_guard task_lock(shared_->task_lock);
  if (auto task = std::exchange(shared_->supervision, std::nullopt)) task->abort();
  std::lock_guard lock(shared_->state_lock);
  using Content = decltype(state::Suspended::content);
  auto config_of = [](const ServiceRun& run) { return ServiceLaunchConfig{run.executable, run.url_directory}; };
  // Copies out what to bring back before stop_current empties the state. A Failed state with
  // "crashed" keeps just that code, while a run, even one whose stop failed, keeps its
  // configuration. The generic last handler refuses suspended and shut-down states.
  std::optional<Content> content = std::visit(
      runtime::Overloaded{
          [](const state::Idle&) -> std::optional<Content> { return Content(std::monostate{}); },
          [](const state::Failed& s) -> std::optional<Content> { return Content(s.code); },
          [&](const state::Starting& s) -> std::optional<Content> { return Content(config_of(s.run)); },
          [&](const state::Running& s) -> std::optional<Content> { return Content(config_of(s.run)); },
          [&](const state::StopFailed& s) -> std::optional<Content> { return Content(config_of(s.run)); },
          [](const auto&) -> std::optional<Content> { return std::nullopt; },
      },
      shared_->state);
  if (!content) return std::unexpected(std::string("stopped"));
  if (auto stopped = stop_current(true); !stopped) return stopped;
  shared_->state = state::Suspended{std::move(*content)};
  return {};
}

// Does not take the start lock itself; the caller holds it, and waiting for it here would never
// end.
boost::asio::awaitable<std::expected<void, std::string>> ServiceRuntime::restore_after_update() const {
  std::optional<ServiceLaunchConfig> config;
  {
    std::lock_guard lock(shared_->state_lock);
    // Another holder (a shutdown) took over: nothing of ours to bring back.
    auto* suspended = std::get_if<state::Suspended>(&shared_->state);
    if (!suspended) co_return std::expected<void, std::string>();
    auto content = std::move(suspended->content);
    // Leaving Suspended is required before the start below, whose stop_current(false) would
    // otherwise answer "stopped".
    shared_->state = state::Idle{};
    if (auto* code = std::get_if<std::string>(&content)) shared_->state = state::Failed{*code};
    if (auto* saved = std::get_if<ServiceLaunchConfig>(&content)) config = *saved;
  }
  if (!config) co_return std::expected<void, std::string>();
  auto started = co_await start_and_wait(*config, runtime::CancellationToken());
  if (!started) co_return std::unexpected(started.error());
  start_supervision(*config, started->token, started->api_base_url);
  co_return std::expected<void, std::string>();
}

std::string ServiceRuntime::state_name() const {
  // Indexed by the variant's position, so the names must follow the order of ServiceState: index 3
  // is Failed.
  static constexpr const char* kNames[] = {"Idle",       "Starting",  "Running",  "Failed",
                                           "StopFailed", "Suspended", "ShutDown", "ShutDownStopFailed"};
  std::lock_guard lock(shared_->state_lock);
  return kNames[shared_->state.index()];
}

}  // namespace launcher::services
