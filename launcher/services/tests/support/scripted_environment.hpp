/*
 * Plays the part of the operating system for code that works through svc::ServiceEnvironment,
 * without real processes, files or waiting. A launch creates a ProcessScript shared by the test
 * and the returned ScriptedProcess, so a test can end an agent or make its stop fail while the
 * runtime owns the process. Launch times are kept by index, and from them and the clock follows
 * whether a URL file can be read. Everything runs on the caller's io_context, and time moves only
 * while run_until is called.
 */
#pragma once
// A scripted ServiceEnvironment with a virtual clock, for the supervision
// runtime's rules and the self-update's stop and install: sleeping coroutines
// wait in a timer queue, and the clock jumps to the earliest wake-up whenever
// nothing else can run. Launches, removed files and probes are recorded.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "launcher/services/service_environment.hpp"
#include "runtime/async/completion.hpp"

namespace scripted_services {

using namespace std::chrono_literals;
namespace svc = launcher::services;
using svc::MonotonicClock;
using Completion = runtime::async::Completion<bool>;

struct ProcessScript {
  bool exited = false;
  std::deque<std::expected<void, std::string>> stop_results;  // then success
  int stops = 0;
  // Takes precedence over exited: while set, try_wait returns this error.
  std::optional<std::string> wait_error;
};

class ScriptedProcess final : public svc::ServiceProcess {
 public:
  explicit ScriptedProcess(std::shared_ptr<ProcessScript> s) : s_(std::move(s)) {}
  std::expected<bool, std::string> try_wait() override {
    if (s_->wait_error) return std::unexpected(*s_->wait_error);
    return s_->exited;
  }
  std::expected<void, std::string> stop() override {
    // Counts attempts, including those that fail.
    ++s_->stops;
    if (!s_->stop_results.empty()) {
      // Copied before pop_front, which destroys the queued element. A scripted failure returns at
      // once and leaves exited false, so the process still counts as running; a scripted success
      // falls through.
      auto r = s_->stop_results.front();
      s_->stop_results.pop_front();
      if (!r) return r;
    }
    s_->exited = true;
    return {};
  }

 private:
  std::shared_ptr<ProcessScript> s_;
};

class ScriptedEnvironment final : public svc::ServiceEnvironment {
 public:
  explicit ScriptedEnvironment(boost::asio::io_context& io) : io_(io) {}

  // Script.
  std::function<std::optional<std::string>(int launch)> launch_error = [](int) { return std::nullopt; };
  MonotonicClock::duration url_after = 1s;   // after launch; max(): never
  std::function<bool(const std::string& url)> health = [](const std::string&) { return true; };

  // Record.
  std::vector<svc::ServiceLaunchRequest> launches;
  std::vector<std::shared_ptr<ProcessScript>> processes;
  std::vector<std::filesystem::path> removed;
  std::vector<MonotonicClock::duration> probes;  // times since the start of the test

  MonotonicClock::time_point start = MonotonicClock::time_point(1000s);
  // Initialised from start, so it has to be declared after it.
  MonotonicClock::time_point clock = start;
  // Overrides now() only; sleeps and the age of a URL file still follow clock.
  std::optional<MonotonicClock::time_point> frozen_now;

  std::expected<std::unique_ptr<svc::ServiceProcess>, std::string> launch_elevated(
      const svc::ServiceLaunchRequest& request) override {
    // Taken before the request is recorded, so the first launch is number 0. A refused launch is
    // recorded too.
    const int n = static_cast<int>(launches.size());
    launches.push_back(request);
    if (auto e = launch_error(n)) return std::unexpected(*e);
    processes.push_back(std::make_shared<ProcessScript>());
    launched_at_.push_back(clock);
    return std::make_unique<ScriptedProcess>(processes.back());
  }
  // Finds the launch by its file path. With url_after at 1 s, a file launched at 1000 s gives
  // nothing at 1000.8 s and its URL from 1001 s on, until it is removed.
  std::optional<std::string> read_api_base_url(const std::filesystem::path& file) override {
    for (std::size_t i = 0; i < launches.size(); ++i) {
      if (launches[i].url_file != file || i >= launched_at_.size()) continue;
      if (url_after == MonotonicClock::duration::max() || clock - launched_at_[i] < url_after) return std::nullopt;
      if (std::find(removed.begin(), removed.end(), file) != removed.end()) return std::nullopt;
      return "http://127.0.0.1:" + std::to_string(40000 + i);
    }
    return std::nullopt;
  }
  void remove_file(const std::filesystem::path& path) override { removed.push_back(path); }
  boost::asio::awaitable<bool> check_health(std::string url, std::string token) override {
    probes.push_back(clock - start);
    last_probe_token = token;
    // Posting makes the probe really suspend, so other handlers can run before health is asked, as
    // with a network call.
    co_await boost::asio::post(io_, boost::asio::use_awaitable);
    co_return health(url);
  }
  // Returns true when the time is reached and false on cancellation. A cancelled sleep leaves its
  // entry in timers_, so run_until still visits that time.
  boost::asio::awaitable<bool> sleep(MonotonicClock::duration d, runtime::CancellationToken cancel) override {
    if (cancel.is_cancelled()) co_return false;
    auto done = std::make_shared<Completion>();
    timers_.emplace(clock + d, done);
    auto on_cancel = cancel.on_cancel([done] { done->set(false); });
    co_return co_await Completion::wait(done);
  }
  MonotonicClock::time_point now() override { return frozen_now.value_or(clock); }
  svc::SpawnedTask spawn(std::function<boost::asio::awaitable<void>(runtime::CancellationToken)> task) override {
    runtime::CancellationToken token;
    boost::asio::co_spawn(io_, task(token), boost::asio::detached);
    // The task and the returned handle share one token, which lets the handle's owner cancel the
    // running task.
    return svc::SpawnedTask(token);
  }

  // Runs everything until `until` (virtual time since the start); timers
  // beyond it stay pending.
  void run_until(MonotonicClock::duration until, const std::function<bool()>& done_when = {}) {
    for (;;) {
      // poll() leaves the context stopped once it runs out of work, and without restart() the next
      // poll would return at once.
      io_.restart();
      io_.poll();
      if (done_when && done_when()) return;
      if (timers_.empty()) return;
      auto it = timers_.begin();
      // The clock stays at the last timer fired and is not moved forward to the limit.
      if (it->first - start > until) return;
      clock = std::max(clock, it->first);
      auto done = it->second;
      // Erased before it is completed, so that a waiter that sleeps again never meets the spent
      // entry.
      timers_.erase(it);
      done->set(true);
    }
  }

  std::string last_probe_token;

 private:
  boost::asio::io_context& io_;
  std::vector<MonotonicClock::time_point> launched_at_;
  // Sorted by wake-up time; sleeps with equal times fire in the order they were added.
  std::multimap<MonotonicClock::time_point, std::shared_ptr<Completion>> timers_;
};

}  // namespace scripted_services
