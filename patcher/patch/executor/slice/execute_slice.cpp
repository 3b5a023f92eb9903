#include "patcher/patch/executor/slice/execute_slice.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "patcher/patch/database/chunk_operations.hpp"
#include "patcher/patch/executor/errors/executor_error.hpp"
#include "patcher/patch/executor/pipeline/hash_jobs.hpp"
#include "patcher/patch/executor/slice/cache_existing.hpp"
#include "patcher/patch/executor/slice/read_runs.hpp"
#include "patcher/patch/executor/slice/slice_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

namespace asio = boost::asio;
namespace db = database;

bool in_chunk_refs(const planner::PatchPlan& plan, const planner::FilePlan& file_plan, std::uint64_t chunk_id) {
  if (file_plan.chunk_ref_count == 0) return false;
  const auto refs = std::span(plan.chunk_ref_records).subspan(file_plan.chunk_ref_start, file_plan.chunk_ref_count);
  const auto it = std::ranges::lower_bound(refs, chunk_id, {}, &planner::ChunkRefRecord::chunk_id);
  return it != refs.end() && it->chunk_id == chunk_id;
}

// Removes the range's old rows and records the new ones in one transaction:
// readers of the database see either the old rows or the new ones.
asio::awaitable<PatcherResult<void>> replace_rows(const ExecutorContext& ctx, std::uint64_t path_id,
                                                  std::uint64_t start, std::uint64_t end,
                                                  const std::vector<db::ChunkRow>& rows) {
  auto tx = co_await ctx.database->BeginTransaction();
  if (!tx) co_return std::unexpected(std::move(tx.error()).context("Error removing chunks from database"));
  if (auto removed = co_await db::chunk_operations::remove_file_chunks_in_transaction(
          *tx, std::int64_t(path_id), std::int64_t(start), std::int64_t(end));
      !removed)
    co_return std::unexpected(std::move(removed.error()).context("Error removing chunks from database"));
  if (auto updated = co_await db::chunk_operations::update_file_chunks_in_transaction(*tx, rows); !updated)
    co_return std::unexpected(std::move(updated.error()).context("Error writing chunks to database"));
  if (auto committed = co_await db::transaction::commit(std::move(*tx)); !committed)
    co_return std::unexpected(std::move(committed.error()).context("Error writing chunks to database"));
  co_return PatcherResult<void>{};
}

}  // namespace

asio::awaitable<PatcherResult<void>> execute_slice_plan(const PatchExecutor& executor, const ExecutorContext& ctx,
                                                        SliceTarget target) {
  const auto& plan = *ctx.plan;
  const auto& slice_plan = target.slice;
  const auto& file_plan = target.file_plan;
  const std::uint64_t offset = slice_plan.offset;
  const std::uint64_t end = saturating_add(offset, slice_plan.length);
  if (executor.config.max_slice_size != 0 && slice_plan.length > executor.config.max_slice_size)
    co_return std::unexpected(PatcherError::invalid_data("Slice is larger than the download limit"));
  runtime::log::debug(kSliceTarget, fmt::format("Processing {}-byte {}-chunk slice {}-{} of file {}", slice_plan.length,
                                                slice_plan.chunk_entry_count, offset, end, target.path));

  auto buffer = std::make_shared<SliceBuffer>(slice_plan.length);
  HashJobs hashes(co_await asio::this_coro::executor, *ctx.pool, buffer, target.chunking_version,
                  executor.read_timing, ctx.token, {});
  SliceState state{target.path, file_plan, slice_plan, target.file, buffer, hashes};
  std::vector<db::ChunkRow> rows;
  rows.reserve(slice_plan.chunk_entry_count);

  std::uint64_t index = 0;
  std::uint64_t position = 0;
  while (index < slice_plan.chunk_entry_count) {
    if (ctx.token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    auto run = co_await read_chunk_runs(executor, ctx, state, index, position);
    if (!run) co_return std::unexpected(std::move(run.error()));
    for (const auto& entry : *run) {
      if (entry.size == 0)
        co_return std::unexpected(PatcherError::manifest(fmt::format("Missing chunk size for {:016X}", entry.chunk_id)));
      rows.push_back({std::int64_t(file_plan.path_id), std::int64_t(offset + position), std::int64_t(entry.chunk_id),
                      std::int64_t(entry.size)});
      // A downloaded chunk that later reads take from the cache goes there
      // now; so does one the plan downloads again, which the queue would
      // not fetch a second time.
      const auto id = std::int64_t(entry.chunk_id);
      if (entry.source == planner::kSourceDownload &&
          (in_chunk_refs(plan, file_plan, entry.chunk_id) || ctx.repeated_downloads.contains(entry.chunk_id)) &&
          !is_chunk_cached(*ctx.cache, id)) {
        runtime::log::debug(kSliceTarget, fmt::format("Caching downloaded chunk {:016X}", entry.chunk_id));
        auto written =
            co_await ctx.cache->write_chunk_from_slice(id, std::span(*buffer).subspan(position, entry.size), entry.size);
        if (!written)
          co_return std::unexpected(
              executor_error(PatchExecutorError::write_downloaded_chunk_to_cache(id), std::move(written.error())));
        ctx.tracker->pin_if_referenced(*ctx.cache, id);
      }
      ++index;
      position += entry.size;
    }
  }

  // Chunks of the current content that later reads need leave for the
  // cache before the write replaces them.
  if (auto kept = co_await cache_existing_chunks(executor, ctx, target.file,
                                                 {file_plan.path_id, file_plan.chunk_ref_start,
                                                  file_plan.chunk_ref_count, offset, end, target.chunking_version});
      !kept)
    co_return std::unexpected(std::move(kept.error()));

  // Nothing is written or recorded before every chunk from disk checked out.
  hashes.flush();
  if (auto checked = co_await hashes.wait_all(); !checked) co_return std::unexpected(std::move(checked.error()));

  if (!buffer->empty()) {
    auto written = co_await on_pool(ctx, "File write", [file = target.file, buffer, offset]() -> PatcherResult<void> {
      if (auto w = file->write_at(offset, *buffer); !w) return std::unexpected(PatcherError::io(std::move(w.error())));
      return {};
    });
    if (!written) co_return std::unexpected(std::move(written.error()).context("Error writing slice"));
  }
  executor.events->emit(
      events::event::SliceWritten{target.path, file_plan.path_id, file_plan.path_id, slice_plan.length, offset});
  runtime::log::debug(kSliceTarget,
                      fmt::format("Wrote {}-byte slice of file {} at offset {}-{}", slice_plan.length, target.path, offset, end));

  if (auto recorded = co_await replace_rows(ctx, file_plan.path_id, offset, end, rows); !recorded)
    co_return std::unexpected(std::move(recorded.error()));
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor
