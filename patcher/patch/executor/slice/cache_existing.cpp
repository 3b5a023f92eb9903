/*
 * Saves chunks of a file's byte range into the chunk cache before that range is lost. Both public
 * coroutines list the range's database rows, drop rows that start before it, repeated ids,
 * unreferenced chunks and chunks already cached, and send what is left through read_and_check.
 * read_existing_chunk_copies does this early and writes nothing to the cache; its result is passed
 * to cache_existing_chunks, which filters again, reads only what is missing and writes to the
 * cache. The early pass turns its failures into an empty optional, while the later one reports
 * them. Blocks are shared by pointer, so the bytes outlive the reads, hash checks and writes that
 * use them.
 */
#include "patcher/patch/executor/slice/cache_existing.hpp"

#include <algorithm>
#include <optional>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "patcher/patch/executor/errors/executor_error.hpp"
#include "patcher/patch/executor/phases/job_set.hpp"
#include "patcher/patch/executor/pipeline/hash_jobs.hpp"
#include "patcher/patch/executor/pipeline/hasher.hpp"
#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/executor/slice/slice_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {

namespace asio = boost::asio;
using runtime::log::field;

namespace {

// A chunk to copy, in file order.
struct ToCache {
  std::int64_t id;
  std::uint64_t offset;
  std::uint32_t size;
};

// The sum is widened to 64 bits before the comparison, so a start of 0xFFFFFFFF with a count of 2
// gives 0x100000001 and is refused, where a 32-bit sum would wrap to 1 and pass.
std::optional<std::span<const planner::ChunkRefRecord>> refs_of(const ExecutorContext& ctx, const CacheRange& range) {
  const auto& records = ctx.plan->chunk_ref_records;
  if (std::uint64_t(range.chunk_ref_start) + range.chunk_ref_count > records.size()) return std::nullopt;
  return std::span(records).subspan(range.chunk_ref_start, range.chunk_ref_count);
}

// A binary search, so `refs` must be sorted by ascending chunk_id; in an unsorted range it could
// miss an id, and that chunk would be lost with the old bytes.
bool referenced(std::span<const planner::ChunkRefRecord> refs, std::uint64_t id) {
  const auto ref = std::ranges::lower_bound(refs, id, {}, &planner::ChunkRefRecord::chunk_id);
  return ref != refs.end() && ref->chunk_id == id;
}

// One pool task reads them all: a slice's worth of small reads costs one
// hop, not one each. The chunks land back to back in one buffer (a reused
// slice buffer, not zero-filled), at `positions`; runs that lie back to back
// in the file are read at once. They are then checked on the hash threads,
// side by side, before any of them can reach the cache.
asio::awaitable<PatcherResult<std::shared_ptr<SliceBuffer>>> read_and_check(const ExecutorContext& ctx,
                                                                             std::shared_ptr<ExecutorFile> file,
                                                                             std::vector<ToCache> todo,
                                                                             std::vector<std::uint64_t> positions,
                                                                             std::uint8_t chunking_version) {
  std::uint64_t total = 0;
  for (const auto& chunk : todo) total = saturating_add(total, chunk.size);
  auto block = ctx.slice_buffers ? ctx.slice_buffers->acquire(total) : std::make_shared<SliceBuffer>(total);
  auto read = co_await on_pool(
      ctx, "File read", [file, todo, block, token = ctx.token]() -> PatcherResult<void> {
        std::size_t first = 0;
        std::uint64_t position = 0;
        while (first < todo.size()) {
          // Cancellation is noticed between reads; one that has begun runs to its end.
          if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
          // Grows the run while the next chunk starts where the run ends. Chunks at 100 (50
          // bytes), 150 (30) and 200 (10) give one 80-byte read at 100, since 200 is not 180, then
          // a 10-byte read that lands at position 80 of the block.
          std::size_t last = first + 1;
          std::uint64_t length = todo[first].size;
          while (last < todo.size() && todo[last].offset == todo[first].offset + length) length += todo[last++].size;
          // A failed read names the first chunk of its run, though the bad bytes may belong to a
          // later one.
          if (auto r = file->read_at(todo[first].offset, std::span(*block).subspan(position, length)); !r)
            return std::unexpected(PatcherError::io(std::move(r.error()))
                                       .context(fmt::format("Error reading chunk {:016X} for caching", std::uint64_t(todo[first].id))));
          position += length;
          first = last;
        }
        return {};
      });
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Every chunk is there already: one batch, dealt out to the hash workers.
  HashJobs checks(co_await asio::this_coro::executor, *ctx.pool, block, chunking_version, nullptr, ctx.token,
                  {.batch_bytes = UINT64_MAX});
  // The read filled the block in list order with no gaps, so positions[i] must come from
  // back_to_back over this same list; other positions would hash the wrong bytes.
  for (std::size_t i = 0; i < todo.size(); ++i) checks.push(HashItem{todo[i].id, positions[i], todo[i].size});
  checks.flush();
  // The block is handed on as a whole or not at all: one chunk that fails its check fails them
  // all.
  if (auto checked = co_await checks.wait_all(); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return block;
}

// Start of each chunk when they are packed in list order: sizes 50, 30 and 10 give 0, 50 and 80.
// An empty list gives no positions.
std::vector<std::uint64_t> back_to_back(const std::vector<ToCache>& todo) {
  std::vector<std::uint64_t> positions;
  positions.reserve(todo.size());
  std::uint64_t total = 0;
  for (const auto& chunk : todo) {
    positions.push_back(total);
    total = saturating_add(total, chunk.size);
  }
  return positions;
}

}  // namespace

asio::awaitable<std::optional<ExistingChunkCopies>> read_existing_chunk_copies(const ExecutorContext& ctx,
                                                                              std::shared_ptr<ExecutorFile> file,
                                                                              CacheRange range) {
  if (range.chunk_ref_count == 0) co_return std::nullopt;
  const auto refs = refs_of(ctx, range);
  if (!refs) co_return std::nullopt;
  auto rows = co_await ctx.database->EnumerateFileChunks(std::int64_t(range.path_id), std::int64_t(range.start),
                                                         std::int64_t(range.end));
  if (!rows) co_return std::nullopt;
  std::vector<ToCache> todo;
  std::unordered_set<std::uint64_t> met;
  for (const auto& row : *rows) {
    // The order of the two tests matters: a row before the range is not entered in `met`, so the
    // same chunk found again inside the range is still taken.
    if (std::uint64_t(row.offset) < range.start || !met.insert(std::uint64_t(row.id)).second) continue;
    if (referenced(*refs, std::uint64_t(row.id)) && !is_chunk_cached(*ctx.cache, row.id))
      todo.push_back({row.id, std::uint64_t(row.offset), std::uint32_t(row.size)});
  }
  ExistingChunkCopies ahead;
  ahead.rows = std::move(*rows);
  // The rows are returned even with nothing to copy, which spares the later step its query;
  // `block` stays null and tells it that there are no copies.
  if (todo.empty()) co_return ahead;
  auto positions = back_to_back(todo);
  // Filled before the next call, which moves both vectors away.
  for (std::size_t i = 0; i < todo.size(); ++i) ahead.copies.push_back({todo[i].id, positions[i]});
  auto block = co_await read_and_check(ctx, std::move(file), std::move(todo), std::move(positions), range.chunking_version);
  // The rows are given up along with the copies, so the later step starts again from its own
  // query.
  if (!block) co_return std::nullopt;
  ahead.block = std::move(*block);
  co_return ahead;
}

asio::awaitable<PatcherResult<void>> cache_existing_chunks(const PatchExecutor& executor, const ExecutorContext& ctx,
                                                           std::shared_ptr<ExecutorFile> file, CacheRange range,
                                                           std::optional<ExistingChunkCopies> ahead) {
  if (range.chunk_ref_count == 0) co_return PatcherResult<void>{};
  const auto found_refs = refs_of(ctx, range);
  // A range outside the plan's records is a broken plan, not a runtime failure, so it is thrown
  // rather than returned. The read-ahead merely gives up on the same condition.
  if (!found_refs) throw ExecutorInvariantBroken("Chunk ref range out of range");
  const auto refs = *found_refs;
  const bool summary = settings::cache_diag() || settings::cache_timing_ms().has_value();
  const auto start_time = runtime::system_clock().now();
  std::uint64_t seen_count = 0, cached = 0, skipped = 0, already = 0, bytes_read = 0;

  PatcherResult<std::vector<database::ChunkRow>> rows = std::vector<database::ChunkRow>{};
  // Assigning through `*rows` is valid because `rows` was initialised with an empty vector, not an
  // error. `ahead` itself stays in use for its block and copies.
  if (ahead)
    *rows = std::move(ahead->rows);
  else
    rows = co_await ctx.database->EnumerateFileChunks(std::int64_t(range.path_id), std::int64_t(range.start),
                                                      std::int64_t(range.end));
  if (!rows) co_return std::unexpected(std::move(rows.error()).context("Error finding chunks to cache"));
  // Captures the counters by reference, so it logs their values at the time of the call. It is
  // called on the two successful exits past this point, not on errors. With cache_diag on it logs
  // whatever the time taken; otherwise the threshold must be reached.
  const auto report = [&] {
    if (summary) {
      const auto ms = runtime::elapsed_ms(start_time, runtime::system_clock().now());
      if (settings::cache_diag() || ms >= settings::cache_timing_ms().value_or(0))
        runtime::log::info("patcher::cache_timing", "Cache existing chunks summary",
                           {field("file_id", range.path_id), field("range_start", range.start),
                            field("range_end", range.end), field("chunks_seen", seen_count),
                            field("chunks_cached", cached), field("chunks_skipped", skipped),
                            field("chunks_already_cached", already), field("bytes_read", bytes_read),
                            field("elapsed_ms", ms)});
    }
  };
  // The chunks to copy, in file order; the others are skipped here.
  std::vector<ToCache> todo;
  std::unordered_set<std::uint64_t> met;
  for (const auto& row : *rows) {
    // The database also hands out the chunk covering `start`; its bytes
    // before the range are not lost here.
    if (std::uint64_t(row.offset) < range.start) continue;
    if (ctx.token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    // Counted before the duplicate test, so a chunk found twice adds 2 here but at most 1 to the
    // skipped, already cached or cached counts.
    ++seen_count;
    const auto id = std::uint64_t(row.id);
    const auto size = std::uint32_t(row.size);
    if (!met.insert(id).second) continue;
    if (!referenced(refs, id)) {
      ++skipped;
      runtime::log::debug(kCacheTarget,
                          fmt::format("Skipping caching of {}-byte chunk {:016X} because it is not referenced by other files",
                                      size, id));
      continue;
    }
    // Asked again even after a read-ahead, since the cache may have gained or lost chunks in
    // between. A hit emits the same event as a copied chunk.
    if (is_chunk_cached(*ctx.cache, row.id)) {
      ++already;
      executor.events->emit(events::event::ExistingChunkCached{range.path_id, id, std::uint64_t(row.offset), size});
      runtime::log::debug(kCacheTarget,
                          fmt::format("Skipping caching of {}-byte chunk {:016X} because it has already been cached", size, id));
      ctx.tracker->pin_if_referenced(*ctx.cache, row.id);
      continue;
    }
    todo.push_back({row.id, std::uint64_t(row.offset), size});
  }
  if (todo.empty()) {
    report();
    co_return PatcherResult<void>{};
  }

  // Where each chunk's checked bytes are: copies read ahead are taken as
  // they are, the rest (a chunk that left the cache meanwhile, or no
  // read-ahead) are read and checked now.
  struct Source {
    std::shared_ptr<SliceBuffer> block;
    std::uint64_t position = 0;
  };
  std::vector<Source> sources(todo.size());
  {
    std::unordered_map<std::int64_t, std::uint64_t> copied;
    if (ahead && ahead->block)
      for (const auto& c : ahead->copies) copied.emplace(c.id, c.position);
    std::vector<ToCache> rest;
    std::vector<std::size_t> rest_index;
    for (std::size_t i = 0; i < todo.size(); ++i) {
      if (const auto it = copied.find(todo[i].id); it != copied.end()) {
        sources[i] = {ahead->block, it->second};
      } else {
        rest.push_back(todo[i]);
        rest_index.push_back(i);
      }
    }
    if (!rest.empty()) {
      auto positions = back_to_back(rest);
      // `rest` can be moved, but `positions` is passed as a copy because the loop below reads it.
      // A failure here returns before any batch has been started.
      auto block = co_await read_and_check(ctx, file, std::move(rest), positions, range.chunking_version);
      if (!block) co_return std::unexpected(std::move(block.error()));
      for (std::size_t k = 0; k < rest_index.size(); ++k) sources[rest_index[k]] = {*block, positions[k]};
    }
  }

  // The copies go to the cache in batches of chunks that lie back to back
  // in one block, each batch stored in as few writes as the cache can (one,
  // when its space is taken at the file's end). Batches run side by side, a
  // few at a time; the first failure is returned once the batches already
  // started have ended.
  constexpr std::size_t kBatchesInFlight = 8;
  // Tested before a chunk is added, so a batch can pass 2 MiB by less than its last chunk: one
  // holding 1.5 MiB still takes a 1 MiB chunk and ends at 2.5 MiB.
  constexpr std::uint64_t kBatchBytes = 2ull << 20;
  phases::JobSet<std::size_t> writes(co_await asio::this_coro::executor);
  std::optional<PatcherError> failed;
  std::size_t next = 0;
  while (next < todo.size() || writes.running() > 0) {
    // A failure stops new batches, while the outer loop goes on collecting those still running.
    while (!failed && next < todo.size() && writes.running() < kBatchesInFlight) {
      const auto block = sources[next].block;
      std::vector<chunk_cache::PatchChunkCache::SliceChunk> batch;
      std::uint64_t batch_bytes = 0;
      // The body runs before the test, so a batch has at least one chunk and `next - 1` is a valid
      // index. Only positions in the block must adjoin: chunks at file offsets 100 and 500 can
      // share a batch if they were packed together.
      do {
        const auto& chunk = todo[next];
        // Counters and the event go ahead of the write, so a chunk whose write then fails has been
        // announced too; the summary is not logged in that case.
        ++cached;
        bytes_read = saturating_add(bytes_read, chunk.size);
        executor.events->emit(
            events::event::ExistingChunkCached{range.path_id, std::uint64_t(chunk.id), chunk.offset, chunk.size});
        runtime::log::debug(kCacheTarget, fmt::format("Read existing {}-byte chunk {:016X} for caching", chunk.size,
                                                      std::uint64_t(chunk.id)));
        batch.push_back({chunk.id, std::span<const std::uint8_t>(*block).subspan(sources[next].position, chunk.size)});
        batch_bytes += chunk.size;
        ++next;
      } while (next < todo.size() && batch_bytes < kBatchBytes && sources[next].block == block &&
               sources[next].position == sources[next - 1].position + todo[next - 1].size);
      // Each batch holds its block: its bytes stay valid until the batch's job has ended.
      writes.start(next, [](std::shared_ptr<chunk_cache::PatchChunkCache> cache,
                            std::shared_ptr<CachedChunkTracker> tracker, std::shared_ptr<SliceBuffer> block,
                            std::vector<chunk_cache::PatchChunkCache::SliceChunk> batch)
                             -> asio::awaitable<PatcherResult<void>> {
        // Works only on its by-value parameters, which live in the coroutine's frame. The lambda
        // object is a temporary that is gone after this statement, so captures would dangle once
        // the coroutine resumed.
        auto written = co_await cache->write_chunks_from_slice(batch);
        std::optional<PatcherError> first_failure;
        // Results are matched to chunks by index. The loop goes on after a failure so that chunks
        // that did reach the cache are still pinned; only the first error is kept.
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (written[i]) {
            tracker->pin_if_referenced(*cache, batch[i].chunk_id);
          } else if (!first_failure) {
            first_failure = std::move(written[i].error())
                                .context(fmt::format("Error writing chunk {:016X} to the cache",
                                                     std::uint64_t(batch[i].chunk_id)));
          }
        }
        if (first_failure) co_return std::unexpected(std::move(*first_failure));
        co_return PatcherResult<void>{};
      }(ctx.cache, ctx.tracker, block, std::move(batch)));
    }
    // Reached after a failure when chunks remain but no job is running; without it the loop would
    // wait for a job that does not exist.
    if (writes.running() == 0) break;
    auto ended = co_await writes.next();
    if (!ended.result && !failed) failed = std::move(ended.result.error());
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  report();
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor
