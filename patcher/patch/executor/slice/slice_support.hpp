#pragma once
// Small pieces shared by the slice pipeline: blocking file work on the
// execution's pool, opening installed files for reading, and the target of
// the pipeline's log events.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "patcher/patch/executor/pipeline/file_io.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"
#include "runtime/run_blocking.hpp"

namespace patcher::patch::executor {

inline constexpr std::string_view kSliceTarget = "patcher::patch::executor::pipeline::slice";
inline constexpr std::string_view kCacheTarget = "patcher::patch::executor::pipeline::cache";

// A pool task's failure as the pipeline reports it: Cancelled when the
// execution was cancelled, else InvalidState "{what} task failed: {error}".
PatcherError blocking_failure(const runtime::BlockingError& error, std::string_view what);

// Runs `fn()` (returning PatcherResult<T>) on the execution's blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(const ExecutorContext& ctx, std::string_view what, F fn) {
  auto done = co_await runtime::run_blocking(*ctx.pool, ctx.token,
                                             [fn = std::move(fn)](const runtime::CancellationToken&) mutable { return fn(); });
  if (!done) co_return std::unexpected(blocking_failure(done.error(), what));
  co_return std::move(*done);
}

// An installed file opened for reading only, on the pool. Io on failure;
// InvalidState "File open task failed: {}" when the task itself failed.
boost::asio::awaitable<PatcherResult<std::shared_ptr<ExecutorFile>>> open_file_for_read(const ExecutorContext& ctx,
                                                                                       std::filesystem::path path);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace patcher::patch::executor
