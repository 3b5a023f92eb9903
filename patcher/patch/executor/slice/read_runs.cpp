/*
 * Groups the chunk entries of a slice into runs and brings their bytes into the slice buffer from
 * the cache, the download queue or an installed file. form_chunk_run looks at the plan and the
 * cache and settles the kind and extent of the run; read_formed_run then does the reading for that
 * kind and hands back the entries it covered. Only local runs grow beyond one chunk, because they
 * can be fetched with a single file read. The cache may change between the two steps, so a chunk
 * found cached while forming can still fall back to its local source. An invalid source kind
 * throws, while failed reads and zero sizes come back as errors.
 */
#include "patcher/patch/executor/slice/read_runs.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "patcher/patch/executor/cached_chunk_tracker/cached_read.hpp"
#include "patcher/patch/executor/errors/executor_error.hpp"
#include "patcher/patch/executor/pipeline/downloaded_chunk.hpp"
#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/executor/settings/setting_parse.hpp"
#include "patcher/patch/executor/slice/download_wait.hpp"
#include "patcher/patch/executor/slice/read_existing.hpp"
#include "patcher/patch/executor/slice/slice_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

namespace asio = boost::asio;
using planner::PlanChunkEntry;

// Run timings have a log target of their own, apart from the other messages here, which use
// kReadExistingTarget.
inline constexpr std::string_view kReadRunTimingTarget = "patcher::read_run_timing";

// Must not return: the Invalid case in form_chunk_run has no break after this call, and control
// would otherwise run on into the Internal case.
[[noreturn]] void unexpected_source(const PlanChunkEntry& e) {
  throw ExecutorInvariantBroken(
      fmt::format("Unexpected chunk ref state for {:016X}: {}", e.chunk_id, std::int32_t(e.source)));
}

// For a local entry `source` is an index into the plan's source list, so callers rule out the
// cache, download and invalid kinds first. The reference points into the plan and is good only as
// long as that list is.
const planner::InternalChunkSource& source_of(const planner::PatchPlan& plan, const PlanChunkEntry& e) {
  check_index(IndexedList::ChunkSources, e.source, plan.internal_chunk_sources.size());
  return plan.internal_chunk_sources[e.source];
}

PatcherError missing_size(const PlanChunkEntry& e) {
  return PatcherError::manifest(fmt::format("Missing chunk size for {:016X}", e.chunk_id));
}

// Gives all the room from run_offset to the end of the buffer, not just one chunk's: a buffer of
// 1000 with offset 900 leaves 100 bytes. Callers cut it or check its size themselves. run_offset
// must not exceed the buffer size, which subspan requires.
std::span<std::uint8_t> dest_of(SliceState& slice, std::uint64_t run_offset) {
  return std::span(*slice.buffer).subspan(run_offset);
}

// Reads a chunk the plan expects in the cache. Unlike the installed-file readers, it queues no
// hash item.
asio::awaitable<PatcherResult<void>> read_cache_source(const PatchExecutor& executor, const ExecutorContext& ctx,
                                                       SliceState& slice, const PlanChunkEntry& e,
                                                       std::uint64_t run_offset) {
  // The guard's pin holds the entry for the read; its release consumes one
  // planned cache read and evicts the chunk after the last one.
  auto guard = CachedChunkGuard::consume(ctx.cache, ctx.tracker, std::int64_t(e.chunk_id));
  auto read = co_await read_chunk_from_cache(executor, dest_of(slice, run_offset), e.chunk_id, e.size);
  // Released before the result is looked at, so the pin is not held while an error is built or the
  // event is sent.
  guard.reset();
  if (!read)
    co_return std::unexpected(
        executor_error(PatchExecutorError::process_chunk(std::int64_t(e.chunk_id)), std::move(read.error())));
  executor.events->emit(events::event::CachedChunkRead{e.chunk_id, e.size});
  runtime::log::debug(kReadExistingTarget, fmt::format("Read {}-byte cached chunk {:016X}", e.size, e.chunk_id));
  co_return PatcherResult<void>{};
}

std::string hex(std::uint64_t id) { return fmt::format("{:016X}", id); }

// "Download chunk requested", with where the chunk lies in its bundle and in
// the plan's download list when those are known.
void log_download_requested(const ExecutorContext& ctx, const SliceState& slice, const PlanChunkEntry& e,
                            std::uint64_t entry_index) {
  using runtime::log::field;
  // entry_index counts from the start of the slice, while the logged index counts in the whole
  // plan: a slice that starts at 40 logs its entry 3 as 43.
  std::vector<runtime::log::Field> fields{
      field("path", slice.path), field("chunk_id", hex(e.chunk_id)),
      field("entry_index", slice.slice.chunk_entry_start + entry_index),
      field("slice_entry_start", slice.slice.chunk_entry_start), field("slice_chunk_count", slice.slice.chunk_entry_count),
      field("chunk_ref_or_state", std::int32_t(e.source))};
  std::optional<chunk_download_queue::ManifestChunkEntry> entry;
  if (ctx.chunk_index) {
    if (auto found = chunk_download_queue::find_chunk_entry(*ctx.chunk_index, std::int64_t(e.chunk_id))) entry = *found;
  }
  const auto& ids = ctx.plan->download_chunk_ids;
  // A linear search through the whole download list; the caller runs this function only when
  // download diagnostics are on for the path.
  const auto at = std::ranges::find(ids, e.chunk_id);
  // Kept as a lambda because both messages below need the field, the full one only after its
  // bundle fields. A chunk that is not in the list leaves the field out.
  auto external = [&] {
    if (at != ids.end()) fields.push_back(field("external_index", std::uint64_t(at - ids.begin())));
  };
  if (!entry) {
    external();
    runtime::log::info(kReadExistingTarget, "Download chunk requested (missing chunk index entry)", fields);
    return;
  }
  fields.push_back(field("bundle_id", hex(std::uint64_t(entry->bundle_id))));
  fields.push_back(field("compressed_offset", entry->offset));
  fields.push_back(field("compressed_size", entry->compressed_size));
  fields.push_back(field("uncompressed_size", entry->uncompressed_size));
  external();
  runtime::log::info(kReadExistingTarget, "Download chunk requested", fields);
}

// Waits for the chunk to arrive, checks its size against the plan, copies it into the buffer and
// then gives it back to the queue. Like the planned cache read, it queues no hash item.
asio::awaitable<PatcherResult<void>> read_download_source(const PatchExecutor& executor, const ExecutorContext& ctx,
                                                          SliceState& slice, const PlanChunkEntry& e,
                                                          std::uint64_t entry_index, std::uint64_t run_offset) {
  using runtime::log::field;
  const auto& diagnostics = ctx.diagnostics;
  // The path filter narrows both diagnostics; each still needs its own switch turned on.
  const bool path_ok = settings::path_matches(diagnostics.download_wait_path, slice.path);
  const bool diag = diagnostics.download_diag && path_ok;
  const bool wait_log = diagnostics.download_wait_log && path_ok;
  const auto requested = ctx.clock->now();
  if (diag) log_download_requested(ctx, slice, e, entry_index);
  if (wait_log)
    runtime::log::info(kReadExistingTarget, "Waiting for chunk download",
                       {field("path", slice.path), field("chunk_id", hex(e.chunk_id))});

  auto chunk = co_await wait_for_download(ctx, e.chunk_id);
  if (!chunk) {
    if (wait_log)
      runtime::log::warn(kReadExistingTarget, "Chunk download failed",
                         {field("path", slice.path), field("chunk_id", hex(e.chunk_id)),
                          field("elapsed_ms", runtime::elapsed_ms(requested, ctx.clock->now())),
                          field("error", chunk.error().to_string())});
    co_return std::unexpected(
        std::move(chunk.error()).context(fmt::format("Error downloading chunk {:016X}", e.chunk_id)));
  }
  if (wait_log)
    runtime::log::info(kReadExistingTarget, "Chunk download completed",
                       {field("path", slice.path), field("chunk_id", hex(e.chunk_id)),
                        field("elapsed_ms", runtime::elapsed_ms(requested, ctx.clock->now()))});
  auto& queue = *ctx.queue->queue();
  const auto& bytes = *(*chunk)->bytes;
  // The copy below takes its length from the download, so a size other than the planned one would
  // leave a gap or run into the next chunk. The chunk is released on this path too, before the
  // error is returned.
  if (bytes.size() != e.size) {
    queue.release_downloaded(*chunk);
    co_return std::unexpected(PatcherError::invalid_data(
        fmt::format("Invalid downloaded chunk size of {} bytes for {:016X}", bytes.size(), e.chunk_id)));
  }
  auto dest = dest_of(slice, run_offset);
  if (dest.size() < bytes.size()) throw ExecutorInvariantBroken("Downloaded chunk does not fit the slice buffer");
  std::memcpy(dest.data(), bytes.data(), bytes.size());
  if (diag)
    runtime::log::info(kReadExistingTarget, "Downloaded chunk consumed",
                       {field("path", slice.path), field("chunk_id", hex(e.chunk_id)),
                        field("elapsed_ms", runtime::elapsed_ms(requested, ctx.clock->now()))});
  // Has to come after the copy, because `bytes` refers to data owned by the downloaded chunk.
  queue.release_downloaded(*chunk);
  notify_downloaded_chunk_read(*executor.events, std::int64_t(e.chunk_id), std::int32_t(e.size));
  co_return PatcherResult<void>{};
}

using ProgressKind = phases::ExecutorChunkProgress::Kind;

// A run is read: it counts in the executor chunk progress, and "Read chunk
// run timing" tells of it when it took at least the threshold.
void finish_run(const ExecutorContext& ctx, const SliceState& slice, ProgressKind kind,
                const std::vector<PlanChunkEntry>& run, std::chrono::nanoseconds started) {
  std::uint64_t bytes = 0;
  for (const auto& e : run) bytes += e.size;
  if (ctx.chunk_progress) ctx.chunk_progress->record(kind, run.size(), bytes);
  // Without a threshold nothing is timed. With a threshold of 50, a run of 49 ms stays silent and
  // one of 50 ms is logged; a threshold of 0 logs each run that has entries.
  const auto threshold = ctx.diagnostics.read_run_timing_ms;
  if (!threshold || run.empty()) return;
  const auto ms = runtime::elapsed_ms(started, ctx.clock->now());
  if (ms < *threshold) return;
  static constexpr std::string_view kKindNames[] = {"downloaded", "cached", "internal", "external"};
  // The enum value is the index into the names, so their order must follow that of ProgressKind,
  // and a new kind needs a name here.
  const auto name = kKindNames[std::size_t(kind)];
  using runtime::log::field;
  runtime::log::debug(kReadRunTimingTarget, "Read chunk run timing",
                      {field("run_kind", name), field("path", slice.path), field("chunk_id", hex(run.front().chunk_id)),
                       field("run_chunks", run.size()), field("run_bytes", bytes), field("elapsed_ms", ms)});
}

// Why a slice reads another file: whether that file waits for this one.
void log_external_source_relation(const planner::PatchPlan& plan, const planner::FilePlan& file_plan,
                                  std::uint64_t source_path_id) {
  const auto& ids = plan.dependency_path_ids;
  // Clamps the range to the list, so that a bad plan cannot make this log line read past it. With
  // 10 ids, start 8 and count 5 become 8 and 2; start 12 becomes 10 with count 0. The logged count
  // is the clamped one.
  const std::size_t start = std::min<std::size_t>(file_plan.dependency_start, ids.size());
  const std::size_t count = std::min<std::size_t>(file_plan.dependency_count, ids.size() - start);
  const auto range = std::span(ids).subspan(start, count);
  const bool depends = std::find(range.begin(), range.end(), source_path_id) != range.end();
  runtime::log::debug(kReadExistingTarget, "External chunk source relation",
                      {runtime::log::field("target_path_id", fmt::format("{:016X}", file_plan.path_id)),
                       runtime::log::field("source_path_id", fmt::format("{:016X}", source_path_id)),
                       runtime::log::field("dependency_count", count), runtime::log::field("depends_on_source", depends)});
}

}  // namespace

// Copies exactly `size` bytes to the front of `dest`, which may be larger. The size and room
// checks come first, so a request that cannot succeed never reaches the cache.
asio::awaitable<PatcherResult<void>> read_chunk_from_cache(const PatchExecutor& executor, std::span<std::uint8_t> dest,
                                                           std::uint64_t chunk_id, std::uint32_t size) {
  // Refuses sizes above 2147483647, which turn negative as a signed 32-bit number.
  if (std::int32_t(size) < 0) co_return std::unexpected(PatcherError(PatcherError::Decompression{"Invalid cached chunk size"}));
  if (dest.size() < size) co_return std::unexpected(PatcherError::invalid_state("Cache read buffer too small"));
  auto read = co_await executor.cache->read_chunk_into(std::int64_t(chunk_id), dest.first(size), size);
  if (!read) co_return std::unexpected(std::move(read.error()).context("Error reading chunk from the cache"));
  // A missing entry is an error here, whereas override_modified skips it: that function already
  // has the file's bytes to fall back on, and this one has no other source.
  if (!*read)
    co_return std::unexpected(
        PatcherError(PatcherError::ChunkCache{PatchChunkCacheError{cache_error::EntryMissing{chunk_id}}})
            .context("Error reading chunk from the cache"));
  co_return PatcherResult<void>{};
}

// Decides what to read next without reading any chunk data. A good result holds at least one
// entry, and its kind tells read_formed_run which reader to use. The answer reflects the cache at
// this moment only.
PatcherResult<ChunkRun> form_chunk_run(const ExecutorContext& ctx, const SliceState& slice, std::uint64_t entry_index) {
  const auto& plan = *ctx.plan;
  if (entry_index >= slice.slice.chunk_entry_count)
    throw ExecutorInvariantBroken(
        fmt::format("Chunk index out of range for slice: {} >= {}", entry_index, slice.slice.chunk_entry_count));
  const std::uint64_t first_index = slice.slice.chunk_entry_start + entry_index;
  check_index(IndexedList::ChunkEntries, first_index, plan.chunk_entries.size());
  const PlanChunkEntry first = plan.chunk_entries[first_index];
  // Checked before the kind is known, so a missing size is reported for cache and download chunks
  // as well as local ones.
  if (first.size == 0) return std::unexpected(missing_size(first));

  ChunkRun run{ChunkRun::Kind::Local, entry_index, {first}};
  using Kind = planner::ChunkSourceKind;
  switch (planner::source_kind(first.source)) {
    case Kind::Cache:
      run.kind = ChunkRun::Kind::Cache;
      return run;
    case Kind::Download:
      run.kind = ChunkRun::Kind::Download;
      return run;
    case Kind::Invalid:
      unexpected_source(first);
    case Kind::Internal:
      break;
  }

  const auto& first_source = source_of(plan, first);
  // A first chunk that is already cached forms a run of its own, and the entries after it are left
  // for later runs.
  if (is_chunk_cached(*ctx.cache, std::int64_t(first.chunk_id))) {
    run.kind = ChunkRun::Kind::CachedLocal;
    return run;
  }
  // The file offset at which the next chunk must start to join. A first chunk at 1000 of size 300
  // expects 1300; a chunk there of size 200 joins and moves it to 1500; one at 1600 then ends the
  // run.
  std::uint64_t expected = saturating_add(first_source.offset, first.size);
  for (std::uint64_t i = entry_index + 1; i < slice.slice.chunk_entry_count; ++i) {
    const std::uint64_t abs = slice.slice.chunk_entry_start + i;
    check_index(IndexedList::ChunkEntries, abs, plan.chunk_entries.size());
    const auto& next = plan.chunk_entries[abs];
    const auto kind = planner::source_kind(next.source);
    if (kind == Kind::Download || kind == Kind::Cache) break;
    if (kind == Kind::Invalid) unexpected_source(next);
    // Ends the run before a cached chunk, so that a run starting there can take it from the cache
    // instead of the file.
    if (is_chunk_cached(*ctx.cache, std::int64_t(next.chunk_id))) break;
    const auto& src = source_of(plan, next);
    // Both conditions are needed: the readers open one file and read one unbroken range, so a gap
    // or another file would put wrong bytes into the buffer.
    if (src.path_id != first_source.path_id || src.offset != expected) break;
    // Tested only once the chunk is known to belong to this run. One that lies elsewhere has its
    // size checked when a run starts at it.
    if (next.size == 0) return std::unexpected(missing_size(next));
    run.entries.push_back(next);
    expected = saturating_add(expected, next.size);
  }
  return run;
}

// Reads the run to run_offset in the buffer and returns the entries it covered, which tells the
// caller how many entries and bytes to move on by. The run must not be empty, since its first
// entry selects the source.
asio::awaitable<PatcherResult<std::vector<PlanChunkEntry>>> read_formed_run(const PatchExecutor& executor,
                                                                            const ExecutorContext& ctx,
                                                                            SliceState& slice, ChunkRun formed,
                                                                            std::uint64_t run_offset) {
  const auto started = ctx.clock->now();
  auto run = std::move(formed.entries);
  // A copy, so it does not depend on the vector that is later returned to the caller.
  const PlanChunkEntry first = run.front();
  switch (formed.kind) {
    case ChunkRun::Kind::Cache: {
      auto read = co_await read_cache_source(executor, ctx, slice, first, run_offset);
      if (!read) co_return std::unexpected(std::move(read.error()));
      finish_run(ctx, slice, ProgressKind::Cached, run, started);
      co_return run;
    }
    case ChunkRun::Kind::Download: {
      auto read = co_await read_download_source(executor, ctx, slice, first, formed.entry_index, run_offset);
      if (!read) co_return std::unexpected(std::move(read.error()));
      finish_run(ctx, slice, ProgressKind::Downloaded, run, started);
      co_return run;
    }
    case ChunkRun::Kind::CachedLocal:
    case ChunkRun::Kind::Local:
      break;
  }

  // Only the two local kinds get this far. For a cache or download entry, `source` is not an index
  // into the source list.
  const auto& first_source = source_of(*ctx.plan, first);
  const bool internal = first_source.path_id == slice.file_plan.path_id;
  if (formed.kind == ChunkRun::Kind::CachedLocal) {
    // Served from the cache; should it leave the cache before the guard
    // holds it, the chunk is read from its local source after all.
    auto read = co_await read_cached_or_local(
        ctx.cache, ctx.tracker, std::int64_t(first.chunk_id), false,
        dest_of(slice, run_offset).first(first.size),
        [&](std::span<std::uint8_t>) -> asio::awaitable<PatcherResult<void>> {
          if (!internal && settings::read_diag()) {
            log_external_source_relation(*ctx.plan, slice.file_plan, first_source.path_id);
          }
          // The span handed to the lambda is ignored: these readers find the same place from the
          // slice and run_offset. They also queue the hash item, which a chunk served from the
          // cache does not get here.
          co_return internal ? co_await read_existing_internal_chunks(executor, ctx, slice, run, first_source, run_offset)
                             : co_await read_existing_external_chunks(executor, ctx, slice, run, first_source, run_offset);
        });
    if (!read) co_return std::unexpected(std::move(read.error()).context("Error reading chunk from the cache"));
    // Sent only when the cache supplied the bytes; after a fallback, the local reader has already
    // sent its own event.
    if (*read == CachedReadSource::Cache) {
      executor.events->emit(events::event::ExistingCachedChunkRead{first.chunk_id, first.size});
      runtime::log::debug(kReadExistingTarget,
                          fmt::format("Read existing {}-byte cached chunk {:016X}", first.size, first.chunk_id));
    }
    // Counts the run by where its bytes really came from, not by the kind chosen when it was
    // formed.
    finish_run(ctx, slice,
               *read == CachedReadSource::Cache ? ProgressKind::Cached
               : internal                       ? ProgressKind::Internal
                                                : ProgressKind::External,
               run, started);
    co_return run;
  }

  if (!internal && settings::read_diag()) log_external_source_relation(*ctx.plan, slice.file_plan, first_source.path_id);
  // One call covers the whole run, however many chunks it holds, and the reader queues the hashes
  // itself.
  auto read = internal ? co_await read_existing_internal_chunks(executor, ctx, slice, run, first_source, run_offset)
                       : co_await read_existing_external_chunks(executor, ctx, slice, run, first_source, run_offset);
  if (!read) co_return std::unexpected(std::move(read.error()));
  finish_run(ctx, slice, internal ? ProgressKind::Internal : ProgressKind::External, run, started);
  co_return run;
}

// Forms a run and reads it straight away, which keeps the time in which the cache can change
// between the two steps short. An error while forming is returned before any chunk is read.
asio::awaitable<PatcherResult<std::vector<PlanChunkEntry>>> read_chunk_runs(const PatchExecutor& executor,
                                                                            const ExecutorContext& ctx,
                                                                            SliceState& slice,
                                                                            std::uint64_t entry_index,
                                                                            std::uint64_t run_offset) {
  auto formed = form_chunk_run(ctx, slice, entry_index);
  if (!formed) co_return std::unexpected(std::move(formed.error()));
  co_return co_await read_formed_run(executor, ctx, slice, std::move(*formed), run_offset);
}

}  // namespace patcher::patch::executor
