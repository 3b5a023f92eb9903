#pragma once
// FileWatchdog: warns while a file job has not entered a new stage within a
// timeout. The job marks each stage it enters; a task on the executor wakes
// once per timeout and logs "Executor watchdog: no progress within timeout"
// when the last mark is a timeout or more old. It only observes: the job
// never waits for it and it never cancels the job.
//
// The handle belongs to the job; dropping it ends the task at its next tick.
// The task shares the watchdog's state, so it may outlive the handle. The
// clock must outlive both.

#include <utility>  // before the asio headers, which use std::exchange
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/clock.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kFileTarget = "patcher::patch::executor::pipeline::file";

using StageNameFn = std::string_view (*)(std::uint8_t stage);

// "start", "ensure_dir", "apply_plan", "update_stats", "complete"; else "unknown".
std::string_view file_plan_stage_name(std::uint8_t stage);
// "start", "open_target", "set_len", "slice", "cache_existing", "remove_db_chunks",
// "hash", "write", "update_db", "permissions", "timestamp", "progress", "complete".
std::string_view apply_file_plan_stage_name(std::uint8_t stage);

// What every watchdog keeps: whether its owner is still running, when the
// owner last marked progress, and its timeout.
struct WatchdogState {
  std::atomic<bool> active{true};
  std::atomic<std::uint64_t> progress_ms{0};  // since `started`
  std::chrono::nanoseconds started{0};
  std::uint64_t timeout_ms = 0;
  const runtime::Clock* clock = nullptr;

  void begin(std::uint64_t timeout, const runtime::Clock& on) {
    clock = &on;
    started = on.now();
    timeout_ms = timeout;
  }
  void mark() { progress_ms.store(runtime::elapsed_ms(started, clock->now())); }
  // A timeout or more has passed since the last mark.
  bool stalled() const {
    const auto now_ms = runtime::elapsed_ms(started, clock->now());
    const auto last = progress_ms.load();
    return (now_ms > last ? now_ms - last : 0) >= timeout_ms;
  }
};

// Runs `tick` on `executor` once every `period_ms` until it returns false.
void spawn_watchdog_task(boost::asio::any_io_executor executor, std::uint64_t period_ms, std::function<bool()> tick);

class FileWatchdog {
 public:
  struct State;

  // Starts the task; nullptr when `timeout_ms` is absent (the watchdog is off).
  static std::unique_ptr<FileWatchdog> start(boost::asio::any_io_executor executor, std::string_view label,
                                             std::string path, std::int64_t path_id,
                                             std::optional<std::uint64_t> timeout_ms, StageNameFn stage_name,
                                             const runtime::Clock& clock = runtime::system_clock());
  // The watchdog without its task, for callers that tick it themselves.
  explicit FileWatchdog(std::shared_ptr<State> state);
  ~FileWatchdog();
  FileWatchdog(const FileWatchdog&) = delete;
  FileWatchdog& operator=(const FileWatchdog&) = delete;

  static std::shared_ptr<State> make_state(std::string_view label, std::string path, std::int64_t path_id,
                                           std::uint64_t timeout_ms, StageNameFn stage_name,
                                           const runtime::Clock& clock);

  void mark_stage(std::uint8_t stage);
  // What the task does at each wake-up: false once the watchdog ended;
  // otherwise warns when due.
  static bool tick(State& state);

  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct FileWatchdog::State : WatchdogState {
  std::atomic<std::uint8_t> stage{0};
  std::string label;
  std::string path;
  std::int64_t path_id = 0;
  StageNameFn stage_name = nullptr;
};

}  // namespace patcher::patch::executor
