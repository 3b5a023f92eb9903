#include "patcher/patch/executor/pipeline/slice_watchdog.hpp"

#include <fmt/format.h>

#include "patcher/patch/executor/pipeline/file_watchdog.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kSliceWatchdogTarget = "patcher::patch::executor::pipeline::slice";

std::shared_ptr<SliceWatchdog::State> SliceWatchdog::make_state(std::string path, std::uint64_t slice_offset,
                                                                std::uint64_t slice_len, std::uint64_t timeout_ms,
                                                                const MonotonicClock& clock) {
  auto s = std::make_shared<State>();
  s->started = clock.now();
  s->path = std::move(path);
  s->slice_offset = slice_offset;
  s->slice_len = slice_len;
  s->timeout_ms = timeout_ms;
  s->clock = &clock;
  return s;
}

std::unique_ptr<SliceWatchdog> SliceWatchdog::start(boost::asio::any_io_executor executor, std::string path,
                                                    std::uint64_t slice_offset, std::uint64_t slice_len,
                                                    std::optional<std::uint64_t> timeout_ms,
                                                    const MonotonicClock& clock) {
  if (!timeout_ms) return nullptr;
  auto state = make_state(std::move(path), slice_offset, slice_len, *timeout_ms, clock);
  spawn_watchdog_task(std::move(executor), *timeout_ms, [state] { return tick(*state); });
  return std::make_unique<SliceWatchdog>(std::move(state));
}

void SliceWatchdog::progress(std::uint64_t chunk_index, std::uint64_t chunk_id, std::uint32_t chunk_state) {
  state_->chunk_index.store(chunk_index);
  state_->chunk_id.store(chunk_id);
  state_->chunk_state.store(chunk_state);
  state_->progress_ms.store(elapsed_ms(state_->started, state_->clock->now()));
}

bool SliceWatchdog::tick(State& s) {
  if (!s.active.load()) return false;
  const auto now_ms = elapsed_ms(s.started, s.clock->now());
  const auto mark = s.progress_ms.load();
  if ((now_ms > mark ? now_ms - mark : 0) < s.timeout_ms) return true;
  using runtime::log::field;
  runtime::log::warn(kSliceWatchdogTarget, "Slice watchdog: no progress within timeout",
                     {field("path", s.path), field("slice_offset", s.slice_offset), field("slice_len", s.slice_len),
                      field("chunk_index", s.chunk_index.load()),
                      field("chunk_id", fmt::format("{:016X}", s.chunk_id.load())),
                      field("chunk_state", std::int32_t(s.chunk_state.load()))});
  return true;
}

}  // namespace patcher::patch::executor
