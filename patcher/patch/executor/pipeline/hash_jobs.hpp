#pragma once
// HashJobs: the chunk checks of one slice. The read stage pushes one item per
// chunk it copied from an existing file; items gather into batches of at
// least 1 MiB (by default), and each batch becomes a hash job that starts at once on the
// executor and spreads its items over blocking-pool tasks. The slice stage
// flushes after its last chunk and awaits the jobs in start order before it
// writes the buffer.
//
// Ownership: the slice buffer is shared (std::shared_ptr) with every job and
// every blocking task that reads it, so dropping the slice, or aborting,
// never frees bytes a running task still hashes. The slice must not resize
// the buffer, nor write the ranges of a batch once it is handed over.
// The pool must outlive every job; dropping HashJobs aborts its jobs.
// push, flush and abort_all may be called from several threads at once (the
// runs of a slice are read side by side); wait_all runs once they are done.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/clock.hpp"
#include "patcher/patch/executor/pipeline/hasher.hpp"
#include "patcher/patch/executor/pipeline/slice_buffer.hpp"
#include "patcher/patch/executor/timing/timing_summary.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::executor {


inline constexpr std::uint64_t kHashBatchBytes = 1048576;

class HashJobs {
 public:
  struct Options {
    std::size_t processors = 0;  // 0: those the process may run on
    const runtime::Clock* clock = &runtime::system_clock();
    // Pending items become a job once they reach this many bytes. A reader
    // whose bytes all arrive at once pushes them all and flushes: larger
    // batches then cost fewer hand-overs for the same parallel hashing.
    std::uint64_t batch_bytes = kHashBatchBytes;
  };

  // `chunking_version` is that of the slice's file (ChunkDigestVersions).
  // Jobs stop early when `token` is cancelled.
  HashJobs(boost::asio::any_io_executor executor, runtime::BlockingPool& pool, std::shared_ptr<SliceBuffer> buffer,
           std::uint8_t chunking_version, std::shared_ptr<ReadTiming> read_timing, runtime::CancellationToken token,
           Options options);
  ~HashJobs();
  HashJobs(const HashJobs&) = delete;
  HashJobs& operator=(const HashJobs&) = delete;

  // Adds the item; flushes once the pending bytes reach the batch size.
  void push(HashItem item);
  // Starts a job for the pending items, if any.
  void flush();
  // Cancels every started job and drops the pending items. Blocking tasks
  // already running finish; their results are discarded.
  void abort_all();
  // Awaits the jobs in start order; the first failure aborts the rest and
  // comes back in the context "Error hashing chunk data".
  boost::asio::awaitable<PatcherResult<void>> wait_all();
  // Lets go of the buffer once wait_all has returned (nothing is pushed after).
  void release_buffer() {
    std::lock_guard lock(mutex_);
    buffer_.reset();
  }

  std::size_t started_jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }
  std::uint64_t pending_bytes() const {
    std::lock_guard lock(mutex_);
    return pending_bytes_;
  }

 private:
  using Done = runtime::async::Completion<PatcherResult<void>>;
  struct Job {
    runtime::CancellationToken token;
    std::shared_ptr<Done> done;
  };

  boost::asio::any_io_executor executor_;
  runtime::BlockingPool& pool_;
  std::shared_ptr<SliceBuffer> buffer_;
  const std::uint8_t version_;
  std::shared_ptr<ReadTiming> read_timing_;
  runtime::CancellationToken token_;
  Options options_;
  void flush_locked();

  mutable std::mutex mutex_;
  std::vector<HashItem> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::vector<Job> jobs_;
};

}  // namespace patcher::patch::executor
