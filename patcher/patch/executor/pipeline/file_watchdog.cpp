/*
 * Runs the periodic check behind the watchdogs and implements the one for file jobs. start builds
 * a shared state and hands it to a detached timer coroutine that calls tick once per period, while
 * the job stores its stage and progress time in the same state through mark_stage. The destructor
 * clears `active`, which makes the next tick return false and ends the coroutine.
 */
#include "patcher/patch/executor/pipeline/file_watchdog.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/async/task.hpp"

namespace patcher::patch::executor {
namespace {

namespace asio = boost::asio;

template <std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, std::uint8_t stage) {
  return stage < N ? names[stage] : std::string_view("unknown");
}

// Nobody awaits this coroutine, so it takes `tick` by value: the frame then owns the callable and
// whatever it captured.
asio::awaitable<void> watch(std::uint64_t period_ms, std::function<bool()> tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A deadline past 30 years is cut to 30 years.
  const auto cap = std::chrono::hours(24 * 365 * 30);
  const auto period = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(period_ms),
                                                          std::chrono::duration_cast<std::chrono::milliseconds>(cap));
  for (;;) {
    timer.expires_after(period);
    boost::system::error_code ec;
    // The error goes into `ec` instead of being thrown, and is not looked at: `tick` alone decides
    // whether the loop goes on.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!tick()) co_return;
  }
}

}  // namespace

void spawn_watchdog_task(asio::any_io_executor executor, std::uint64_t period_ms, std::function<bool()> tick) {
  ::runtime::async::co_spawn(executor, watch(period_ms, std::move(tick)), asio::detached);
}

// A stage's number is its position here, so inserting a name shifts those after it. Stage 4 gives
// "complete", stage 5 "unknown".
std::string_view file_plan_stage_name(std::uint8_t stage) {
  static constexpr std::array<std::string_view, 5> kNames = {"start", "ensure_dir", "apply_plan", "update_stats",
                                                             "complete"};
  return name_in(kNames, stage);
}

std::string_view apply_file_plan_stage_name(std::uint8_t stage) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "start", "open_target", "set_len", "slice", "cache_existing", "remove_db_chunks", "hash",
      "write", "update_db",   "permissions", "timestamp", "progress", "complete"};
  return name_in(kNames, stage);
}

std::shared_ptr<FileWatchdog::State> FileWatchdog::make_state(std::string_view label, std::string path,
                                                              std::int64_t path_id, std::uint64_t timeout_ms,
                                                              StageNameFn stage_name, const runtime::Clock& clock) {
  auto s = std::make_shared<State>();
  // Progress starts at 0, so the time before the first mark counts against the timeout as well.
  s->begin(timeout_ms, clock);
  s->label = std::string(label);
  s->path = std::move(path);
  s->path_id = path_id;
  s->stage_name = stage_name;
  return s;
}

std::unique_ptr<FileWatchdog> FileWatchdog::start(asio::any_io_executor executor, std::string_view label,
                                                  std::string path, std::int64_t path_id,
                                                  std::optional<std::uint64_t> timeout_ms, StageNameFn stage_name,
                                                  const runtime::Clock& clock) {
  // Callers get a null handle here and must test it before marking stages.
  if (!timeout_ms) return nullptr;
  auto state = make_state(label, std::move(path), path_id, *timeout_ms, stage_name, clock);
  // The lambda shares the state, not the handle, so a tick after the job has dropped its watchdog
  // still reads live memory.
  spawn_watchdog_task(executor, *timeout_ms, [state] { return tick(*state); });
  return std::make_unique<FileWatchdog>(std::move(state));
}

FileWatchdog::FileWatchdog(std::shared_ptr<State> state) : state_(std::move(state)) {}

FileWatchdog::~FileWatchdog() { state_->active.store(false); }

void FileWatchdog::mark_stage(std::uint8_t stage) {
  // Stage before time: a tick that sees the new time also sees the new stage.
  state_->stage.store(stage);
  state_->mark();
}

bool FileWatchdog::tick(State& s) {
  if (!s.active.load()) return false;
  // With a timeout of 1000 ms and the last mark at 100, the wake-up at 1000 sees 900 ms and stays
  // quiet; the one at 2000 sees 1900 and warns. It warns again at each later wake-up until a new
  // mark.
  if (s.stalled()) {
    runtime::log::warn(kFileTarget, "Executor watchdog: no progress within timeout",
                       {runtime::log::field("label", s.label), runtime::log::field("path", s.path),
                        runtime::log::field("path_id", fmt::format("{:016X}", std::uint64_t(s.path_id))),
                        runtime::log::field("stage", s.stage_name(s.stage.load()))});
  }
  return true;
}

}  // namespace patcher::patch::executor
