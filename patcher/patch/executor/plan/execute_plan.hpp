#pragma once
// Runs a whole plan on a set-up execution: the remove phase, then the write
// phase, whose file plans write their slices through the slice pipeline of
// the execution's context.
//
// The caller keeps the executor and the context (and what the context
// borrows) until the returned awaitable has finished; both phases drain the
// jobs they started before they return, also on failure or cancellation.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/executor/phases/phase_context.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"

namespace patcher::patch::executor {

struct PlanRunOptions {
  std::uint8_t job_concurrency = 0;  // 0: the default below
  std::uint8_t default_job_concurrency = 8;
  phases::RetrySleeper* sleeper = nullptr;       // null: timers of the calling executor
  AccessProbes* access_probes = nullptr;         // null: the real probes
};

// The phases' view of the slice pipeline, over one execution's context.
class ContextSlicePipeline final : public phases::SlicePipeline {
 public:
  ContextSlicePipeline(const PatchExecutor& executor, const ExecutorContext& context)
      : executor_(executor), context_(context) {}

  boost::asio::awaitable<PatcherResult<void>> execute_slice(const phases::PhaseContext& context, std::string_view path,
                                                            const planner::FilePlan& file_plan,
                                                            const planner::SlicePlan& slice,
                                                            std::shared_ptr<ExecutorFile> file,
                                                            SliceRowRecord* record = nullptr) override;
  boost::asio::awaitable<PatcherResult<void>> cache_existing_chunks(const phases::PhaseContext& context,
                                                                    std::shared_ptr<ExecutorFile> file,
                                                                    std::uint64_t path_id,
                                                                    std::uint32_t chunk_ref_start,
                                                                    std::uint32_t chunk_ref_count, std::uint64_t begin,
                                                                    std::uint64_t end,
                                                                    phases::RecordedFile* recorded = nullptr) override;

 private:
  const PatchExecutor& executor_;
  const ExecutorContext& context_;
};

boost::asio::awaitable<PatcherResult<void>> execute_plan(const PatchExecutor& executor,
                                                         std::shared_ptr<ExecutorContext> context,
                                                         PlanRunOptions options = {});

}  // namespace patcher::patch::executor
