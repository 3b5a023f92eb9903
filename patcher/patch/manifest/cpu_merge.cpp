/*
 * Merges a list of imported manifests into one PatchManifestReader on a blocking pool. Run and
 * RunSync pack the inputs into a closure and hand it to spawn or spawn_sync; the closure calls
 * Merge, which leaves the work to manifest_body_digest::encode. The token is tested before
 * anything is queued, and the job's own token before and after the encoding.
 */
#include <memory>

#include "patcher/patch/manifest/cpu_task.hpp"
#include "patcher/patch/manifest/body_digest.hpp"

namespace patcher::patch {
namespace {

constexpr const char* kMergeTarget = "patcher::patch::manifest_cpu::merge";

// The span ends on return; only its context is passed on to the spawned work.
runtime::log::Context merge_run_context() {
  runtime::log::Span span(runtime::log::Level::Info, manifest_cpu::task::kTarget, "ManifestCpuTask::Run");
  return runtime::log::current();
}

// The inputs are held behind a pointer so the closure stays movable however
// large the list is.
ManifestCpuTask::Closure<PatchManifestReader> merge_closure(std::vector<ImportedManifest> inputs) {
  // Running the closure moves the list out of held, so it is mutable and good for one run.
  auto held = std::make_unique<std::vector<ImportedManifest>>(std::move(inputs));
  return [held = std::move(held)](const runtime::CancellationToken& job) mutable {
    return ManifestCpuTask::Merge(std::move(*held), job);
  };
}

}  // namespace

PatcherResult<PatchManifestReader> ManifestCpuTask::Merge(std::vector<ImportedManifest> inputs,
                                                          const runtime::CancellationToken& job) {
  if (job.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  // The lambda limits the span to the encoding, so it is closed before the last cancellation test.
  // The source count is read before inputs is moved from.
  PatcherResult<PatchManifestReader> result = [&] {
    runtime::log::Span span(runtime::log::Level::Info, kMergeTarget, "ManifestCpuTask::Merge",
                            {runtime::log::field("sources", inputs.size())});
    return manifest_body_digest::encode(std::move(inputs), job);
  }();
  // A cancellation during the encoding wins over its outcome, be that a reader or an error.
  if (job.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  return result;
}

boost::asio::awaitable<PatcherResult<PatchManifestReader>> ManifestCpuTask::Run(runtime::BlockingPool& pool,
                                                                                std::vector<ImportedManifest> inputs,
                                                                                runtime::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  co_return co_await spawn<PatchManifestReader>(pool, merge_closure(std::move(inputs)), std::move(token),
                                                merge_run_context());
}

PatcherResult<PatchManifestReader> ManifestCpuTask::RunSync(runtime::BlockingPool& pool,
                                                            std::vector<ImportedManifest> inputs,
                                                            runtime::CancellationToken token) {
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  return spawn_sync<PatchManifestReader>(pool, merge_closure(std::move(inputs)), std::move(token), merge_run_context());
}

}  // namespace patcher::patch
