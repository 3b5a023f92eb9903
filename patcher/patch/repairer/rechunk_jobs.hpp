#pragma once
// RechunkJobs: the rechunk phase's bounded set of running jobs. Each job
// runs PatchRechunker::ChunkFile (or records a link without reading it) as
// one task on the blocking pool; results come back one at a time in the
// order the jobs finish.
//
// Ownership: the set borrows the job list and the blocking pool, both of
// which must outlive it; it owns its running tasks. The caller must call
// cancel_and_drain() before destroying it (the destructor drains too, by
// blocking, as a last resort). Used by one caller at a time.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/repairer/rechunker.hpp"
#include "patcher/patch/verifier/scan_records.hpp"
#include "runtime/async/notify.hpp"
#include "runtime/blocking_pool.hpp"

namespace patcher::patch::repairer {

struct RepairRechunkJob {
  std::string path;
  std::int64_t path_id = 0;
  verifier::ScannedFile scanned;
  std::uint32_t min_chunk_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t max_chunk_size = 0;
  bool executable = false;
  bool is_symlink_directory = false;
  std::uint8_t file_type = 0;
  std::uint8_t chunking_version = 0;
};

struct RechunkJobResult {
  std::uint64_t index = 0;
  PatcherResult<std::vector<database::ChunkRow>> outcome;
};

// One job's body: a link gives an empty list without reading anything.
RechunkJobResult run_rechunk_job(const RechunkRequest& request);

class RechunkJobs {
 public:
  RechunkJobs(const std::vector<RepairRechunkJob>& jobs, runtime::CancellationToken token,
              std::shared_ptr<const RechunkContext> context, std::uint64_t max_running, runtime::BlockingPool& pool);
  ~RechunkJobs();
  RechunkJobs(const RechunkJobs&) = delete;
  RechunkJobs& operator=(const RechunkJobs&) = delete;

  // The next finished job, nullopt when none is running and none is left, or
  // Cancelled / InvalidState "Rechunk task join failed: ...".
  boost::asio::awaitable<PatcherResult<std::optional<RechunkJobResult>>> next();
  // Cancels the set's token and waits for every running job; never fails.
  boost::asio::awaitable<void> cancel_and_drain();

  std::size_t running() const { return running_.size(); }
  std::uint64_t started() const { return next_job_; }

 private:
  // What a finished task leaves behind: its result, or why it has none.
  struct Finished {
    std::uint64_t index = 0;
    std::variant<RechunkJobResult, std::string> value;
  };
  struct Shared {
    std::mutex mutex;
    std::deque<Finished> finished;
    runtime::async::Notify notify;
  };
  struct Running {
    std::uint64_t index = 0;
    runtime::JoinHandle<void> handle;
  };

  void start(std::uint64_t index);
  void forget(std::uint64_t index);

  const std::vector<RepairRechunkJob>& jobs_;
  runtime::CancellationToken token_;
  std::shared_ptr<const RechunkContext> context_;
  std::uint64_t max_running_;
  runtime::BlockingPool& pool_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<Running> running_;
  std::uint64_t next_job_ = 0;
};

}  // namespace patcher::patch::repairer
