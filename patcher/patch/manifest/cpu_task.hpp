#pragma once
// ManifestCpuTask: manifest work that is CPU-bound (decoding a manifest file,
// building a chunk index; merging imported manifests joins later as a third
// job of the same shape) runs as one closure on the blocking pool while the
// asynchronous caller waits under its cancellation token.
//
// The drain: once the caller's token is cancelled, the wait does not return
// while the closure still runs. It asks the closure to stop (the closure
// reads its job token between its steps), waits for it to return, discards
// its result and only then reports Cancelled.
//
// Tokens: the wait token is a child of the caller's token, the job token a
// child of the wait token; cancelling either never cancels the caller's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/chunk_index.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace patcher::patch {

struct ImportedManifest;

// What a decode job needs to create its reader.
struct ManifestDecodeInput {
  ManifestBytes bytes;
  std::optional<std::vector<std::uint8_t>> public_key;
  std::uint64_t size_limit = 0;
};

namespace manifest_cpu::task {

inline constexpr const char* kTarget = "patcher::patch::manifest_cpu::task";

// Watches whether cancellation arrived while the closure was still running
// (or had not started): only then the wait logs the drain. A closure that
// never returned (aborted while queued, or thrown) always counts: the wait
// can settle before the token's own callback has run, since the cancellation
// reaches the job's child token, which aborts it, first.
struct DrainWatch {
  std::atomic<bool> closure_returned{false};
  std::atomic<bool> cancelled_before_return{false};
};

// Maps the outcome of a run_blocking wait to the job's result.
template <class T>
PatcherResult<T> settle(runtime::BlockingResult<PatcherResult<T>> outcome, const DrainWatch& watch,
                        const runtime::log::Context& context) {
  if (outcome) return std::move(*outcome);
  runtime::log::ContextGuard guard(context);
  const runtime::BlockingError& error = outcome.error();
  if (error.kind == runtime::BlockingErrorKind::Cancelled) {
    if (watch.cancelled_before_return.load() || !watch.closure_returned.load()) {
      if (error.join_failure) {
        runtime::log::warn(kTarget, "manifest CPU task failed while draining",
                           {runtime::log::field("error", error.join_failure->description)});
      }
      runtime::log::debug(kTarget, "manifest CPU work drained after cancellation");
    }
    return std::unexpected(PatcherError::cancelled());
  }
  return std::unexpected(PatcherError::invalid_state("Manifest CPU task failed: " +
                                                     (error.join_failure ? error.join_failure->description : "")));
}

}  // namespace manifest_cpu::task

class ManifestCpuTask {
 public:
  using ReaderRef = std::shared_ptr<const PatchManifestReader>;
  using IndexRef = std::shared_ptr<const ManifestChunkIndex>;
  template <class T>
  using Closure = std::move_only_function<PatcherResult<T>(const runtime::CancellationToken&)>;

  // Decode job: creates the unloaded reader from the input and loads it.
  static boost::asio::awaitable<PatcherResult<PatchManifestReader>> Run(runtime::BlockingPool& pool,
                                                                        ManifestDecodeInput input,
                                                                        runtime::CancellationToken token);
  // Index job: the reader's chunk index, built on first use.
  static boost::asio::awaitable<PatcherResult<IndexRef>> Run(runtime::BlockingPool& pool, ReaderRef reader,
                                                             runtime::CancellationToken token);
  // Merge job: the imported manifests merged into one reader with a body digest id.
  static boost::asio::awaitable<PatcherResult<PatchManifestReader>> Run(runtime::BlockingPool& pool,
                                                                        std::vector<ImportedManifest> inputs,
                                                                        runtime::CancellationToken token);
  static PatcherResult<PatchManifestReader> RunSync(runtime::BlockingPool& pool, std::vector<ImportedManifest> inputs,
                                                    runtime::CancellationToken token);
  // The same jobs for callers on a plain thread (tools); the same drain.
  static PatcherResult<PatchManifestReader> RunSync(runtime::BlockingPool& pool, ManifestDecodeInput input,
                                                    runtime::CancellationToken token);
  static PatcherResult<IndexRef> RunSync(runtime::BlockingPool& pool, ReaderRef reader,
                                         runtime::CancellationToken token);

  // The closures; they run on a pool thread and check the job token between steps.
  static PatcherResult<PatchManifestReader> Decode(PatchManifestReader reader, const runtime::CancellationToken& job);
  static PatcherResult<IndexRef> Index(ReaderRef reader, const runtime::CancellationToken& job);
  static PatcherResult<PatchManifestReader> Merge(std::vector<ImportedManifest> inputs,
                                                  const runtime::CancellationToken& job);

  // Submission and wait for one job closure. The closure's events, and the
  // wait's own, nest under `context` (by default the caller's at the call).
  template <class T>
  static boost::asio::awaitable<PatcherResult<T>> spawn(runtime::BlockingPool& pool, Closure<T> closure,
                                                        runtime::CancellationToken token,
                                                        runtime::log::Context context = runtime::log::current()) {
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    auto watch = std::make_shared<manifest_cpu::task::DrainWatch>();
    auto registration = token.on_cancel([watch] {
      if (!watch->closure_returned.load()) watch->cancelled_before_return.store(true);
    });
    auto outcome = co_await runtime::run_blocking(pool, token, wrap(std::move(closure), watch, context));
    co_return manifest_cpu::task::settle<T>(std::move(outcome), *watch, context);
  }

  template <class T>
  static PatcherResult<T> spawn_sync(runtime::BlockingPool& pool, Closure<T> closure, runtime::CancellationToken token,
                                     runtime::log::Context context = runtime::log::current()) {
    if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    auto watch = std::make_shared<manifest_cpu::task::DrainWatch>();
    auto registration = token.on_cancel([watch] {
      if (!watch->closure_returned.load()) watch->cancelled_before_return.store(true);
    });
    auto outcome = runtime::run_blocking_sync(pool, token, wrap(std::move(closure), watch, context));
    return manifest_cpu::task::settle<T>(std::move(outcome), *watch, context);
  }

 private:
  template <class T>
  static auto wrap(Closure<T> closure, std::shared_ptr<manifest_cpu::task::DrainWatch> watch,
                   runtime::log::Context context) {
    return [closure = std::move(closure), watch = std::move(watch),
            context = std::move(context)](runtime::CancellationToken job) mutable -> PatcherResult<T> {
      runtime::log::ContextGuard guard(context);
      PatcherResult<T> result = closure(job);
      closure = nullptr;  // the job's input is released with the closure
      watch->closure_returned.store(true);
      return result;
    };
  }
};

}  // namespace patcher::patch
