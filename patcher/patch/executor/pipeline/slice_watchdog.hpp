#pragma once
// SliceWatchdog: warns while a slice has not moved on to another chunk run
// within a timeout. The slice marks its progress (the chunk index, id and
// source state it is at); a task on the executor wakes once per timeout and
// logs "Slice watchdog: no progress within timeout" when the last mark is a
// timeout or more old. It only observes, like FileWatchdog.
//
// The handle belongs to the slice; dropping it ends the task at its next
// tick. The clock must outlive the task.

#include <utility>  // before the asio headers, which use std::exchange
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/clock.hpp"
#include "patcher/patch/executor/pipeline/file_watchdog.hpp"  // WatchdogState

namespace patcher::patch::executor {

class SliceWatchdog {
 public:
  struct State : WatchdogState {
    std::atomic<std::uint64_t> chunk_index{0};
    std::atomic<std::uint64_t> chunk_id{0};
    std::atomic<std::uint32_t> chunk_state{0};
    std::string path;
    std::uint64_t slice_offset = 0;
    std::uint64_t slice_len = 0;
  };

  // Starts the task; nullptr when `timeout_ms` is absent (the watchdog is off).
  static std::unique_ptr<SliceWatchdog> start(boost::asio::any_io_executor executor, std::string path,
                                              std::uint64_t slice_offset, std::uint64_t slice_len,
                                              std::optional<std::uint64_t> timeout_ms, const runtime::Clock& clock);
  static std::shared_ptr<State> make_state(std::string path, std::uint64_t slice_offset, std::uint64_t slice_len,
                                           std::uint64_t timeout_ms, const runtime::Clock& clock);
  // The watchdog without its task, for callers that tick it themselves.
  explicit SliceWatchdog(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~SliceWatchdog() { state_->active.store(false); }
  SliceWatchdog(const SliceWatchdog&) = delete;
  SliceWatchdog& operator=(const SliceWatchdog&) = delete;

  void progress(std::uint64_t chunk_index, std::uint64_t chunk_id, std::uint32_t chunk_state);
  // One wake-up of the task: false once the watchdog ended; otherwise warns
  // when due.
  static bool tick(State& state);

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace patcher::patch::executor
