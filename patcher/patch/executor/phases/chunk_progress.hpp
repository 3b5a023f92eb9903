#pragma once
// ExecutorChunkProgress: the "Executor chunk progress" line. Chunk runs add
// what they read with record(); the first record at least one interval
// after the previous line claims the line with a compare-and-swap and
// writes totals, rates over the interval and the split by source kind.
// Off unless patcher_EXECUTOR_DIAG(_MS) switches it on: then the executor
// creates one per plan execution and shares it (std::shared_ptr) with every
// reader. The clock must outlive it.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "runtime/clock.hpp"

namespace patcher::patch::executor::phases {

inline constexpr std::string_view kExecutorDiagTarget = "patcher::executor_diag";

// The line's interval: patcher_EXECUTOR_DIAG_MS, else 5000 ms under
// patcher_EXECUTOR_DIAG; read once per process.
std::optional<std::uint64_t> executor_diag_ms();

class ExecutorChunkProgress {
 public:
  enum class Kind : std::uint8_t { Downloaded = 0, Cached = 1, Internal = 2, External = 3 };

  ExecutorChunkProgress(std::uint64_t chunks_total, std::uint64_t bytes_total, std::uint64_t interval_ms,
                        const runtime::Clock& clock = runtime::system_clock());
  ExecutorChunkProgress(const ExecutorChunkProgress&) = delete;
  ExecutorChunkProgress& operator=(const ExecutorChunkProgress&) = delete;

  void record(Kind kind, std::uint64_t chunks, std::uint64_t bytes);

 private:
  struct Snapshot {
    std::uint64_t chunks = 0, bytes = 0, runs = 0, time_ms = 0;
  };

  const std::uint64_t chunks_total_;
  const std::uint64_t bytes_total_;
  const std::uint64_t interval_ms_;
  const runtime::Clock& clock_;
  const std::chrono::nanoseconds start_;
  std::atomic<std::uint64_t> chunks_done_{0};
  std::atomic<std::uint64_t> bytes_done_{0};
  std::atomic<std::uint64_t> runs_{0};
  std::array<std::atomic<std::uint64_t>, 8> by_kind_{};  // chunks, bytes per kind
  std::atomic<std::uint64_t> last_emit_ms_{0};
  std::mutex snapshot_mutex_;
  Snapshot snapshot_;
};

}  // namespace patcher::patch::executor::phases
