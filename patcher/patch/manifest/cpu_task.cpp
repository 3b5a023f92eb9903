/*
 * Runs two kinds of manifest work on a blocking pool: loading a reader from raw bytes, and getting
 * the chunk index of a loaded reader. Each has an awaitable Run and a direct RunSync, which test
 * the token, wrap the input in a closure and pass it to spawn or spawn_sync with a log context.
 * The closure then calls Decode or Index, which test the job's token around the costly step, as
 * that step is not given the token.
 */
#include "patcher/patch/manifest/cpu_task.hpp"

namespace patcher::patch {

namespace {

constexpr const char* kDecodeTarget = "patcher::patch::manifest_cpu::decode";
constexpr const char* kIndexTarget = "patcher::patch::manifest_cpu::chunk_index";

// The "ManifestCpuTask::Run" span is entered and left at once, so it never
// stays current on a thread across a suspension; its context travels with the
// closure and the wait's log lines instead.
runtime::log::Context run_span_context() {
  runtime::log::Span span(runtime::log::Level::Info, manifest_cpu::task::kTarget, "ManifestCpuTask::Run");
  return runtime::log::current();
}

// The reader is constructed inside the closure, so that happens where the job runs. The bytes and
// the key are moved out of input, which makes the closure good for one run only.
ManifestCpuTask::Closure<PatchManifestReader> decode_closure(ManifestDecodeInput input) {
  return [input = std::move(input)](const runtime::CancellationToken& job) mutable {
    return ManifestCpuTask::Decode(PatchManifestReader(std::move(input.bytes), std::move(input.public_key), input.size_limit),
                                   job);
  };
}

// The closure holds its own reference to the reader until it runs, then hands it over to Index.
ManifestCpuTask::Closure<ManifestCpuTask::IndexRef> index_closure(ManifestCpuTask::ReaderRef reader) {
  return [reader = std::move(reader)](const runtime::CancellationToken& job) mutable {
    return ManifestCpuTask::Index(std::move(reader), job);
  };
}

}  // namespace

PatcherResult<PatchManifestReader> ManifestCpuTask::Decode(PatchManifestReader reader,
                                                           const runtime::CancellationToken& job) {
  if (job.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  runtime::log::Span span(runtime::log::Level::Info, kDecodeTarget, "ManifestCpuTask::Decode");
  if (job.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  if (auto ok = reader.load(); !ok) return std::unexpected(std::move(ok.error()));
  // A cancellation during load is noticed only here, and the loaded reader is then dropped.
  if (job.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  return reader;
}

PatcherResult<ManifestCpuTask::IndexRef> ManifestCpuTask::Index(ReaderRef reader, const runtime::CancellationToken& job) {
  if (job.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  // Declared outside the block so that it outlives the span, which covers only the chunk_index
  // call.
  IndexRef index;
  {
    runtime::log::Span span(runtime::log::Level::Info, kIndexTarget, "ManifestCpuTask::Index");
    index = reader->chunk_index();
  }
  // Gives up the job's reference before the result is returned, so the job does not keep the
  // reader alive any longer than the index call needs.
  reader.reset();
  if (job.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  return index;
}

// The pool is taken by reference and must outlive the awaitable, whose body does not start until
// it is awaited.
boost::asio::awaitable<PatcherResult<PatchManifestReader>> ManifestCpuTask::Run(runtime::BlockingPool& pool,
                                                                                ManifestDecodeInput input,
                                                                                runtime::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  co_return co_await spawn<PatchManifestReader>(pool, decode_closure(std::move(input)), std::move(token), run_span_context());
}

boost::asio::awaitable<PatcherResult<ManifestCpuTask::IndexRef>> ManifestCpuTask::Run(runtime::BlockingPool& pool,
                                                                                      ReaderRef reader,
                                                                                      runtime::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  co_return co_await spawn<IndexRef>(pool, index_closure(std::move(reader)), std::move(token), run_span_context());
}

// Hands back the result itself, so the calling thread is held until the job is done or given up.
PatcherResult<PatchManifestReader> ManifestCpuTask::RunSync(runtime::BlockingPool& pool, ManifestDecodeInput input,
                                                            runtime::CancellationToken token) {
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  return spawn_sync<PatchManifestReader>(pool, decode_closure(std::move(input)), std::move(token), run_span_context());
}

PatcherResult<ManifestCpuTask::IndexRef> ManifestCpuTask::RunSync(runtime::BlockingPool& pool, ReaderRef reader,
                                                                  runtime::CancellationToken token) {
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  return spawn_sync<IndexRef>(pool, index_closure(std::move(reader)), std::move(token), run_span_context());
}

}  // namespace patcher::patch
