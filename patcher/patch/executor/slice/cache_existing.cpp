#include "patcher/patch/executor/slice/cache_existing.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "patcher/patch/executor/errors/executor_error.hpp"
#include "patcher/patch/executor/pipeline/hasher.hpp"
#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/executor/slice/slice_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {

namespace asio = boost::asio;
using runtime::log::field;

asio::awaitable<PatcherResult<void>> cache_existing_chunks(const PatchExecutor& executor, const ExecutorContext& ctx,
                                                           std::shared_ptr<ExecutorFile> file, CacheRange range) {
  if (range.chunk_ref_count == 0) co_return PatcherResult<void>{};
  const auto& records = ctx.plan->chunk_ref_records;
  if (std::uint64_t(range.chunk_ref_start) + range.chunk_ref_count > records.size())
    throw ExecutorInvariantBroken("Chunk ref range out of range");
  const auto refs = std::span(records).subspan(range.chunk_ref_start, range.chunk_ref_count);
  const bool summary = settings::cache_diag() || settings::cache_timing_ms().has_value();
  const auto start_time = steady_clock().now();
  std::uint64_t seen_count = 0, cached = 0, skipped = 0, already = 0, bytes_read = 0;

  auto rows = co_await ctx.database->EnumerateFileChunks(std::int64_t(range.path_id), std::int64_t(range.start),
                                                         std::int64_t(range.end));
  if (!rows) co_return std::unexpected(std::move(rows.error()).context("Error finding chunks to cache"));
  std::unordered_set<std::uint64_t> met;
  for (const auto& row : *rows) {
    // The database also hands out the chunk covering `start`; its bytes
    // before the range are not lost here.
    if (std::uint64_t(row.offset) < range.start) continue;
    if (ctx.token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    ++seen_count;
    const auto id = std::uint64_t(row.id);
    const auto size = std::uint32_t(row.size);
    if (!met.insert(id).second) continue;
    const auto ref = std::ranges::lower_bound(refs, id, {}, &planner::ChunkRefRecord::chunk_id);
    if (ref == refs.end() || ref->chunk_id != id) {
      ++skipped;
      runtime::log::debug(kCacheTarget,
                          fmt::format("Skipping caching of {}-byte chunk {:016X} because it is not referenced by other files",
                                      size, id));
      continue;
    }
    if (is_chunk_cached(*ctx.cache, row.id)) {
      ++already;
      executor.events->emit(events::event::ExistingChunkCached{range.path_id, id, std::uint64_t(row.offset), size});
      runtime::log::debug(kCacheTarget,
                          fmt::format("Skipping caching of {}-byte chunk {:016X} because it has already been cached", size, id));
      ctx.tracker->pin_if_referenced(*ctx.cache, row.id);
      continue;
    }
    const auto version = range.chunking_version;
    auto data = co_await on_pool(
        ctx, "File read",
        [file, offset = std::uint64_t(row.offset), size, id, version]() -> PatcherResult<chunk_cache::SharedBytes> {
          auto bytes = std::make_shared<chunk_cache::Bytes>(size);
          if (auto read = file->read_at(offset, *bytes); !read)
            return std::unexpected(
                PatcherError::io(std::move(read.error())).context(fmt::format("Error reading chunk {:016X} for caching", id)));
          const HashItem item{std::int64_t(id), 0, size};
          if (auto checked = hash_chunks(std::span(&item, 1), *bytes, version); !checked)
            return std::unexpected(std::move(checked.error()).context("Error hashing chunk data"));
          return bytes;
        });
    if (!data) co_return std::unexpected(std::move(data.error()));
    ++cached;
    bytes_read = saturating_add(bytes_read, size);
    executor.events->emit(events::event::ExistingChunkCached{range.path_id, id, std::uint64_t(row.offset), size});
    runtime::log::debug(kCacheTarget, fmt::format("Read existing {}-byte chunk {:016X} for caching", size, id));
    if (auto written = co_await ctx.cache->write_chunk(row.id, std::move(*data), size); !written)
      co_return std::unexpected(
          std::move(written.error()).context(fmt::format("Error writing chunk {:016X} to the cache", id)));
    ctx.tracker->pin_if_referenced(*ctx.cache, row.id);
  }
  if (summary) {
    const auto ms = elapsed_ms(start_time, steady_clock().now());
    if (settings::cache_diag() || ms >= settings::cache_timing_ms().value_or(0))
      runtime::log::info("patcher::cache_timing", "Cache existing chunks summary",
                         {field("file_id", range.path_id), field("range_start", range.start),
                          field("range_end", range.end), field("chunks_seen", seen_count),
                          field("chunks_cached", cached), field("chunks_skipped", skipped),
                          field("chunks_already_cached", already), field("bytes_read", bytes_read),
                          field("elapsed_ms", ms)});
  }
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor
