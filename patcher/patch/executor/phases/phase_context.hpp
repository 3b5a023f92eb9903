#pragma once
// PhaseContext: what the remove and write phases and their jobs share for
// one plan execution, and SlicePipeline, the slice work they hand on.
//
// The executor's set-up builds one PhaseContext per execution and keeps it
// (std::shared_ptr) until both phases have returned; every job holds a
// reference. Everything in it is read-only for the jobs except the
// completed-files set, which locks itself. The file system, blocking pool,
// sleeper and slice pipeline are borrowed and must outlive the execution.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/executor/access_denied/access_probes.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/executor/phases/retry.hpp"
#include "patcher/patch/executor/pipeline/file_io.hpp"
#include "patcher/patch/executor/slice/slice_row.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/planner/plan.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::executor::phases {

struct PhaseContext;

// What a caller of cache_existing_chunks already holds of the file as the
// database does: its row and, when it read them for the range, its chunk
// rows (which the call may take).
struct RecordedFile {
  const database::FileRow* row = nullptr;
  std::optional<std::vector<database::ChunkRow>> chunks;
};

// The slice pipeline as the phases use it. `execute_slice` writes one slice
// of a file plan into the open target and records its chunk rows (with
// `record`, the file's row too, in the same write);
// `cache_existing_chunks` copies the chunks of [begin, end) of an open file
// that later reads still need (the plan's chunk references
// [chunk_ref_start, +chunk_ref_count)) into the chunk cache; without
// `recorded` (or its row) the file's row is looked up, without its chunk
// rows they are read. Thread-safe: many jobs call it at once.
class SlicePipeline {
 public:
  SlicePipeline() = default;
  SlicePipeline(const SlicePipeline&) = delete;
  SlicePipeline& operator=(const SlicePipeline&) = delete;
  virtual ~SlicePipeline() = default;

  virtual boost::asio::awaitable<PatcherResult<void>> execute_slice(const PhaseContext& context, std::string_view path,
                                                                    const planner::FilePlan& file_plan,
                                                                    const planner::SlicePlan& slice,
                                                                    std::shared_ptr<ExecutorFile> file,
                                                                    SliceRowRecord* record = nullptr) = 0;
  virtual boost::asio::awaitable<PatcherResult<void>> cache_existing_chunks(const PhaseContext& context,
                                                                            std::shared_ptr<ExecutorFile> file,
                                                                            std::uint64_t path_id,
                                                                            std::uint32_t chunk_ref_start,
                                                                            std::uint32_t chunk_ref_count,
                                                                            std::uint64_t begin, std::uint64_t end,
                                                                            RecordedFile* recorded = nullptr) = 0;
};

// Path ids of the file plans whose work is complete; jobs add to it through
// the shared read-only context, so its members are const and lock.
class CompletedFiles {
 public:
  void insert(std::uint64_t path_id) const {
    std::lock_guard lock(mutex_);
    ids_.insert(path_id);
  }
  bool contains(std::uint64_t path_id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(path_id);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::unordered_set<std::uint64_t> ids_;
};

struct PhaseContext {
  std::filesystem::path install_root;
  std::shared_ptr<const planner::PatchPlan> plan;
  std::shared_ptr<const database::PatchDatabase> database;
  std::shared_ptr<const PatchManifestReader> manifest;
  // The execution's own token: the phases cancel it on their first failure.
  runtime::CancellationToken token;
  platform::FileSystem* file_system = nullptr;
  runtime::BlockingPool* blocking = nullptr;
  std::shared_ptr<events::EventEmitter> emitter;
  FileRetryPolicy retry;
  RetrySleeper* sleeper = nullptr;
  SlicePipeline* slices = nullptr;
  // From the configuration: job_concurrency, else default_job_concurrency
  // (0 = not set), else the processor count.
  std::uint8_t job_concurrency = 0;
  std::uint8_t default_job_concurrency = 8;
  // Probes of the access-denied diagnostics; null: the real ones.
  AccessProbes* access_probes = nullptr;
  CompletedFiles completed;

  // The number of jobs a phase runs at once.
  std::uint64_t concurrency() const;
  void emit(const events::PatchEvent& event) const {
    if (emitter) emitter->emit(event);
  }
};

}  // namespace patcher::patch::executor::phases
