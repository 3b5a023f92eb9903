/*
 * Watches one slice for stalls, using the same timer task as the file watchdog. start shares one
 * state between the returned handle and the task; progress records the current chunk there and
 * renews the mark, and tick logs those values once a whole timeout has passed without a new mark.
 */
#include "patcher/patch/executor/pipeline/slice_watchdog.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kSliceWatchdogTarget = "patcher::patch::executor::pipeline::slice";

std::shared_ptr<SliceWatchdog::State> SliceWatchdog::make_state(std::string path, std::uint64_t slice_offset,
                                                                std::uint64_t slice_len, std::uint64_t timeout_ms,
                                                                const runtime::Clock& clock) {
  auto s = std::make_shared<State>();
  s->begin(timeout_ms, clock);
  s->path = std::move(path);
  s->slice_offset = slice_offset;
  s->slice_len = slice_len;
  return s;
}

std::unique_ptr<SliceWatchdog> SliceWatchdog::start(boost::asio::any_io_executor executor, std::string path,
                                                    std::uint64_t slice_offset, std::uint64_t slice_len,
                                                    std::optional<std::uint64_t> timeout_ms,
                                                    const runtime::Clock& clock) {
  if (!timeout_ms) return nullptr;
  auto state = make_state(std::move(path), slice_offset, slice_len, *timeout_ms, clock);
  // The timeout is also the wake-up period, so a stall is first reported between one and two
  // timeouts after the last mark, timer delays aside.
  spawn_watchdog_task(std::move(executor), *timeout_ms, [state] { return tick(*state); });
  return std::make_unique<SliceWatchdog>(std::move(state));
}

// The values are separate atomics, so a tick in between may log a new index with the previous id.
// The mark comes last, so a fresh time never precedes the values it belongs to.
void SliceWatchdog::progress(std::uint64_t chunk_index, std::uint64_t chunk_id, std::uint32_t chunk_state) {
  state_->chunk_index.store(chunk_index);
  state_->chunk_id.store(chunk_id);
  state_->chunk_state.store(chunk_state);
  state_->mark();
}

bool SliceWatchdog::tick(State& s) {
  if (!s.active.load()) return false;
  if (!s.stalled()) return true;
  using runtime::log::field;
  // Repeats at every wake-up while the stall lasts. The state is logged as signed: 4294967295
  // appears as -1.
  runtime::log::warn(kSliceWatchdogTarget, "Slice watchdog: no progress within timeout",
                     {field("path", s.path), field("slice_offset", s.slice_offset), field("slice_len", s.slice_len),
                      field("chunk_index", s.chunk_index.load()),
                      field("chunk_id", fmt::format("{:016X}", s.chunk_id.load())),
                      field("chunk_state", std::int32_t(s.chunk_state.load()))});
  return true;
}

}  // namespace patcher::patch::executor
