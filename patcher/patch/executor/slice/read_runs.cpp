#include "patcher/patch/executor/slice/read_runs.hpp"

#include <cstring>

#include <fmt/format.h>

#include "patcher/patch/executor/cached_chunk_tracker/cached_read.hpp"
#include "patcher/patch/executor/errors/executor_error.hpp"
#include "patcher/patch/executor/pipeline/downloaded_chunk.hpp"
#include "patcher/patch/executor/slice/download_wait.hpp"
#include "patcher/patch/executor/slice/read_existing.hpp"
#include "patcher/patch/executor/slice/slice_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

namespace asio = boost::asio;
using planner::PlanChunkEntry;

[[noreturn]] void unexpected_source(const PlanChunkEntry& e) {
  throw ExecutorInvariantBroken(
      fmt::format("Unexpected chunk ref state for {:016X}: {}", e.chunk_id, std::int32_t(e.source)));
}

const planner::InternalChunkSource& source_of(const planner::PatchPlan& plan, const PlanChunkEntry& e) {
  check_index(IndexedList::ChunkSources, e.source, plan.internal_chunk_sources.size());
  return plan.internal_chunk_sources[e.source];
}

PatcherError missing_size(const PlanChunkEntry& e) {
  return PatcherError::manifest(fmt::format("Missing chunk size for {:016X}", e.chunk_id));
}

std::span<std::uint8_t> dest_of(SliceState& slice, std::uint64_t run_offset) {
  return std::span(*slice.buffer).subspan(run_offset);
}

asio::awaitable<PatcherResult<void>> read_cache_source(const PatchExecutor& executor, const ExecutorContext& ctx,
                                                       SliceState& slice, const PlanChunkEntry& e,
                                                       std::uint64_t run_offset) {
  // The guard's pin holds the entry for the read; its release consumes one
  // planned cache read and evicts the chunk after the last one.
  auto guard = CachedChunkGuard::consume(ctx.cache, ctx.tracker, std::int64_t(e.chunk_id));
  auto read = co_await read_chunk_from_cache(executor, dest_of(slice, run_offset), e.chunk_id, e.size);
  guard.reset();
  if (!read)
    co_return std::unexpected(
        executor_error(PatchExecutorError::process_chunk(std::int64_t(e.chunk_id)), std::move(read.error())));
  executor.events->emit(events::event::CachedChunkRead{e.chunk_id, e.size});
  runtime::log::debug(kReadExistingTarget, fmt::format("Read {}-byte cached chunk {:016X}", e.size, e.chunk_id));
  co_return PatcherResult<void>{};
}

asio::awaitable<PatcherResult<void>> read_download_source(const PatchExecutor& executor, const ExecutorContext& ctx,
                                                          SliceState& slice, const PlanChunkEntry& e,
                                                          std::uint64_t run_offset) {
  auto chunk = co_await wait_for_download(ctx, e.chunk_id);
  if (!chunk)
    co_return std::unexpected(
        std::move(chunk.error()).context(fmt::format("Error downloading chunk {:016X}", e.chunk_id)));
  auto& queue = *ctx.queue->queue();
  const auto& bytes = *(*chunk)->bytes;
  if (bytes.size() != e.size) {
    queue.release_downloaded(*chunk);
    co_return std::unexpected(PatcherError::invalid_data(
        fmt::format("Invalid downloaded chunk size of {} bytes for {:016X}", bytes.size(), e.chunk_id)));
  }
  auto dest = dest_of(slice, run_offset);
  if (dest.size() < bytes.size()) throw ExecutorInvariantBroken("Downloaded chunk does not fit the slice buffer");
  std::memcpy(dest.data(), bytes.data(), bytes.size());
  queue.release_downloaded(*chunk);
  notify_downloaded_chunk_read(*executor.events, std::int64_t(e.chunk_id), std::int32_t(e.size));
  co_return PatcherResult<void>{};
}

}  // namespace

asio::awaitable<PatcherResult<void>> read_chunk_from_cache(const PatchExecutor& executor, std::span<std::uint8_t> dest,
                                                           std::uint64_t chunk_id, std::uint32_t size) {
  if (std::int32_t(size) < 0) co_return std::unexpected(PatcherError(PatcherError::Decompression{"Invalid cached chunk size"}));
  if (dest.size() < size) co_return std::unexpected(PatcherError::invalid_state("Cache read buffer too small"));
  auto read = co_await executor.cache->read_chunk_into(std::int64_t(chunk_id), dest.first(size), size);
  if (!read) co_return std::unexpected(std::move(read.error()).context("Error reading chunk from the cache"));
  if (!*read)
    co_return std::unexpected(
        PatcherError(PatcherError::ChunkCache{PatchChunkCacheError{cache_error::EntryMissing{chunk_id}}})
            .context("Error reading chunk from the cache"));
  co_return PatcherResult<void>{};
}

asio::awaitable<PatcherResult<std::vector<PlanChunkEntry>>> read_chunk_runs(const PatchExecutor& executor,
                                                                            const ExecutorContext& ctx,
                                                                            SliceState& slice,
                                                                            std::uint64_t entry_index,
                                                                            std::uint64_t run_offset) {
  const auto& plan = *ctx.plan;
  if (entry_index >= slice.slice.chunk_entry_count)
    throw ExecutorInvariantBroken(
        fmt::format("Chunk index out of range for slice: {} >= {}", entry_index, slice.slice.chunk_entry_count));
  const std::uint64_t first_index = slice.slice.chunk_entry_start + entry_index;
  check_index(IndexedList::ChunkEntries, first_index, plan.chunk_entries.size());
  const PlanChunkEntry first = plan.chunk_entries[first_index];
  if (first.size == 0) co_return std::unexpected(missing_size(first));

  using Kind = planner::ChunkSourceKind;
  switch (planner::source_kind(first.source)) {
    case Kind::Cache: {
      auto read = co_await read_cache_source(executor, ctx, slice, first, run_offset);
      if (!read) co_return std::unexpected(std::move(read.error()));
      co_return std::vector{first};
    }
    case Kind::Download: {
      auto read = co_await read_download_source(executor, ctx, slice, first, run_offset);
      if (!read) co_return std::unexpected(std::move(read.error()));
      co_return std::vector{first};
    }
    case Kind::Invalid:
      unexpected_source(first);
    case Kind::Internal:
      break;
  }

  const auto& first_source = source_of(plan, first);
  const bool internal = first_source.path_id == slice.file_plan.path_id;
  if (is_chunk_cached(*ctx.cache, std::int64_t(first.chunk_id))) {
    // Served from the cache; should it leave the cache before the guard
    // holds it, the chunk is read from its local source after all.
    std::vector run{first};
    auto read = co_await read_cached_or_local(
        ctx.cache, ctx.tracker, std::int64_t(first.chunk_id), false,
        dest_of(slice, run_offset).first(first.size),
        [&](std::span<std::uint8_t>) -> asio::awaitable<PatcherResult<void>> {
          co_return internal ? co_await read_existing_internal_chunks(executor, ctx, slice, run, first_source, run_offset)
                             : co_await read_existing_external_chunks(executor, ctx, slice, run, first_source, run_offset);
        });
    if (!read) co_return std::unexpected(std::move(read.error()).context("Error reading chunk from the cache"));
    if (*read == CachedReadSource::Cache) {
      executor.events->emit(events::event::ExistingCachedChunkRead{first.chunk_id, first.size});
      runtime::log::debug(kReadExistingTarget,
                          fmt::format("Read existing {}-byte cached chunk {:016X}", first.size, first.chunk_id));
    }
    co_return run;
  }

  std::vector run{first};
  std::uint64_t expected = saturating_add(first_source.offset, first.size);
  for (std::uint64_t i = entry_index + 1; i < slice.slice.chunk_entry_count; ++i) {
    const std::uint64_t abs = slice.slice.chunk_entry_start + i;
    check_index(IndexedList::ChunkEntries, abs, plan.chunk_entries.size());
    const auto& next = plan.chunk_entries[abs];
    const auto kind = planner::source_kind(next.source);
    if (kind == Kind::Download || kind == Kind::Cache) break;
    if (kind == Kind::Invalid) unexpected_source(next);
    if (is_chunk_cached(*ctx.cache, std::int64_t(next.chunk_id))) break;
    const auto& src = source_of(plan, next);
    if (src.path_id != first_source.path_id || src.offset != expected) break;
    if (next.size == 0) co_return std::unexpected(missing_size(next));
    run.push_back(next);
    expected = saturating_add(expected, next.size);
  }
  auto read = internal ? co_await read_existing_internal_chunks(executor, ctx, slice, run, first_source, run_offset)
                       : co_await read_existing_external_chunks(executor, ctx, slice, run, first_source, run_offset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return run;
}

}  // namespace patcher::patch::executor
