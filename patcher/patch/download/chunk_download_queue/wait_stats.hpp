#pragma once
// ChunkWaitStats: the totals of the readers' waits for downloaded chunks of
// one queue and their periodic "Chunk wait summary". There is no timer: a
// wait that completes after the interval has passed writes the summary, and
// of concurrent completions only the one that moves the summary time does.
//
// Shared by every reader of the queue (std::shared_ptr); lock-free. The
// clock must outlive it.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "runtime/clock.hpp"

namespace patcher::patch::executor::chunk_download_queue {

inline constexpr std::string_view kChunkWaitTarget = "patcher::chunk_wait";

class ChunkWaitStats {
 public:
  ChunkWaitStats(std::uint64_t interval_ms, const runtime::Clock& clock);
  ChunkWaitStats(const ChunkWaitStats&) = delete;
  ChunkWaitStats& operator=(const ChunkWaitStats&) = delete;

  const runtime::Clock& clock() const { return clock_; }
  // One wait ended (successfully or not) after `wait_ms`; logs the summary
  // when it is due.
  void record(std::uint64_t wait_ms);

 private:
  const std::uint64_t interval_ms_;
  const runtime::Clock& clock_;
  std::atomic<std::uint64_t> total_ms_{0};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> max_ms_{0};
  std::atomic<std::uint64_t> last_summary_ms_;
};

}  // namespace patcher::patch::executor::chunk_download_queue
