/*
 * Fills a stretch of the slice buffer with one bulk read from an installed file, then corrects it
 * from the chunk cache. Both entry points lay the run out as ids with offsets, read the whole
 * range on the pool, let cached copies overwrite their share, and push hash items onto the slice.
 * They differ in the file: the internal one uses the slice's open file, while the external one
 * resolves a path id through the database, checks the path and opens the file with retries. Hashes
 * are queued last, so a run that fails on the way queues none.
 */
#include "patcher/patch/executor/slice/read_existing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "patcher/patch/executor/errors/executor_error.hpp"
#include "patcher/patch/executor/pipeline/downloaded_chunk.hpp"
#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/executor/slice/slice_support.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

namespace asio = boost::asio;
using runtime::log::field;

// Place of one chunk within the run. The offset plus the run's start in the buffer gives its place
// there; plus the run's start in the source file, it gives its place on disk.
struct Triple {
  std::uint64_t chunk_id;
  std::uint64_t offset;  // inside the run
  std::uint32_t size;
};

// Lays the chunks end to end with a running sum: sizes 100, 50 and 200 give offsets 0, 100 and
// 150, and `bytes` ends at 350. After an error `bytes` holds a partial sum, so callers use it only
// when the result is good.
PatcherResult<std::vector<Triple>> triples_of(std::span<const planner::PlanChunkEntry> run, std::uint64_t& bytes) {
  std::vector<Triple> out;
  out.reserve(run.size());
  bytes = 0;
  for (const auto& e : run) {
    if (e.size == 0) return std::unexpected(PatcherError::manifest(fmt::format("Missing chunk size for {:016X}", e.chunk_id)));
    out.push_back({e.chunk_id, bytes, e.size});
    // Saturates so that an oversized total cannot wrap to a small number and pass the bounds check
    // in read_run.
    bytes = saturating_add(bytes, e.size);
  }
  return out;
}

// The bulk read of a run: `bytes` at `offset` of `file` into the buffer at `run_offset`.
asio::awaitable<PatcherResult<void>> read_run(const ExecutorContext& ctx, std::shared_ptr<ExecutorFile> file,
                                              std::shared_ptr<SliceBuffer> buffer, std::uint64_t offset,
                                              std::uint64_t run_offset, std::uint64_t bytes) {
  // Two comparisons instead of one sum, because run_offset + bytes could overflow; the first also
  // keeps the subtraction from going below zero. With a buffer of 1000 and run_offset 900, 100
  // bytes fit and 101 throw.
  if (run_offset > buffer->size() || bytes > buffer->size() - run_offset)
    throw ExecutorInvariantBroken("Chunk run does not fit the slice buffer");
  // The lambda copies both shared pointers, so the file and the buffer stay alive for as long as
  // the pool holds the task.
  co_return co_await on_pool(ctx, "File read", [file, buffer, offset, run_offset, bytes]() -> PatcherResult<void> {
    auto read = file->read_at(offset, std::span(*buffer).subspan(run_offset, bytes));
    if (!read) return std::unexpected(PatcherError::io(std::move(read.error())));
    return {};
  });
}

// Chunks cached while the run was read are taken from the cache.
asio::awaitable<PatcherResult<void>> override_modified(const ExecutorContext& ctx, SliceState& slice,
                                                       const std::vector<Triple>& triples, std::uint64_t run_offset,
                                                       const std::string& path, std::uint64_t source_offset) {
  for (const auto& t : triples) {
    // Chunks are looked up one by one, so a run may end as a mix of file and cache bytes. This
    // check spares uncached chunks the guard, but its answer can be out of date by the time of the
    // read below.
    if (!is_chunk_cached(*ctx.cache, std::int64_t(t.chunk_id))) continue;
    auto guard = CachedChunkGuard::read(ctx.cache, ctx.tracker, std::int64_t(t.chunk_id));
    // Writes over the bytes just read from the file: with run_offset 4096 and a chunk offset of
    // 100, the copy starts at buffer byte 4196. A cache error fails the whole run, even though the
    // file's bytes are already in place.
    auto read = co_await ctx.cache->read_chunk_into(
        std::int64_t(t.chunk_id), std::span(*slice.buffer).subspan(run_offset + t.offset, t.size), t.size);
    guard.reset();
    if (!read)
      co_return std::unexpected(std::move(read.error())
                                    .context(fmt::format("Error reading chunk {:016X} from the cache", t.chunk_id)));
    if (!*read) continue;  // left the cache again: the file's bytes stay
    runtime::log::Span span(runtime::log::Level::Info, kReadExistingTarget, "Ignore modified chunk",
                            {field("category", "cpu"), field("size", t.size),
                             field("chunk_id", fmt::format("{:016X}", t.chunk_id)), field("path", path),
                             field("offset", source_offset)});
    runtime::log::debug(kReadExistingTarget,
                        fmt::format("Ignoring possibly modified {}-byte chunk {:016X} from file {} at offset {}", t.size,
                                    t.chunk_id, path, source_offset));
  }
  co_return PatcherResult<void>{};
}

// Hash items carry positions in the slice buffer, not in the run. The bytes there must be final by
// now, which is why both callers run override_modified first.
void queue_hashes(SliceState& slice, const std::vector<Triple>& triples, std::uint64_t run_offset) {
  for (const auto& t : triples) slice.hashes.push(HashItem{std::int64_t(t.chunk_id), run_offset + t.offset, t.size});
}

// A database path names a file below the install root, or nothing.
bool stays_below_root(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  // Compares whole path components: "a/../b" is refused although it would end up inside, while a
  // name like "..data" passes.
  for (const auto& part : relative)
    if (part == "..") return false;
  return true;
}

}  // namespace

// Source and target are the same open file, so nothing is looked up or opened. The run must lie
// back to back from first.offset, as form_chunk_run builds it, since the offsets of later sources
// are not consulted here.
asio::awaitable<PatcherResult<void>> read_existing_internal_chunks(const PatchExecutor& executor,
                                                                   const ExecutorContext& ctx, SliceState& slice,
                                                                   std::span<const planner::PlanChunkEntry> run,
                                                                   const planner::InternalChunkSource& first,
                                                                   std::uint64_t run_offset) {
  runtime::log::Span span(runtime::log::Level::Info, kReadExistingTarget, "PatchExecutor::ReadExistingInternalChunks",
                          {field("category", "cpu")});
  std::uint64_t bytes = 0;
  auto triples = triples_of(run, bytes);
  if (!triples) co_return std::unexpected(std::move(triples.error()));
  span.record(field("chunks", triples->size()));
  span.record(field("size", bytes));
  if (auto read = co_await read_run(ctx, slice.file, slice.buffer, first.offset, run_offset, bytes); !read)
    co_return std::unexpected(std::move(read.error()).context("Error reading chunk data"));
  // Must follow the read: done earlier, the file's bytes would overwrite the cached copies, and a
  // chunk cached during the read would be missed.
  if (auto o = co_await override_modified(ctx, slice, *triples, run_offset, slice.path, first.offset); !o)
    co_return std::unexpected(std::move(o.error()));
  queue_hashes(slice, *triples, run_offset);
  executor.events->emit(events::event::InternalChunksRead{slice.path, first.path_id, triples->size(), bytes});
  runtime::log::debug(kReadExistingTarget, fmt::format("Read {} existing internal chunks ({} bytes) from file {} at offset {}",
                                                       triples->size(), bytes, slice.path, first.offset));
  co_return PatcherResult<void>{};
}

// Takes the same run layout as the internal reader, but the source must first be turned from a
// path id into an open file. After that the steps and their order are the same.
asio::awaitable<PatcherResult<void>> read_existing_external_chunks(const PatchExecutor& executor,
                                                                   const ExecutorContext& ctx, SliceState& slice,
                                                                   std::span<const planner::PlanChunkEntry> run,
                                                                   const planner::InternalChunkSource& first,
                                                                   std::uint64_t run_offset) {
  runtime::log::Span span(runtime::log::Level::Info, kReadExistingTarget, "PatchExecutor::ReadExistingExternalChunks",
                          {field("category", "cpu")});
  std::uint64_t bytes = 0;
  auto triples = triples_of(run, bytes);
  if (!triples) co_return std::unexpected(std::move(triples.error()));
  const auto lookup_text = fmt::format("Error looking up source file {:016X}", first.path_id);
  auto row = co_await ctx.database->GetFile(std::int64_t(first.path_id));
  if (!row) co_return std::unexpected(std::move(row.error()).context(lookup_text));
  // The outer result reports a failed query and the inner value a missing row. Both end with the
  // same context text, but a missing row is an invalid state rather than a database error.
  if (!*row) {
    if (settings::read_diag())
      runtime::log::debug(kReadExistingTarget, "Source file missing from patch database",
                          {field("target_path_id", fmt::format("{:016X}", slice.file_plan.path_id)),
                           field("source_path_id", fmt::format("{:016X}", first.path_id))});
    co_return std::unexpected(PatcherError::invalid_state(lookup_text));
  }
  const std::filesystem::path relative((*row)->path);
  const auto source_path = (ctx.install_root / relative).string();
  span.record(field("path", source_path));
  span.record(field("chunks", triples->size()));
  span.record(field("size", bytes));
  // The row's text decides which file is read: never one outside the install.
  if (!stays_below_root(relative))
    co_return std::unexpected(PatcherError::invalid_state(fmt::format("Source path {} leaves the install", (*row)->path))
                                  .context(fmt::format("Error opening source file {}", source_path)));

  std::shared_ptr<ExecutorFile> source;
  phases::RetryDelays delays(executor.retry);
  // Tries to open the file until it succeeds, fails for a reason other than I/O, or runs out of
  // delays. Cancellation is checked at the top of each round, so a cancel that arrives during a
  // wait is noticed before the next attempt.
  for (;;) {
    if (ctx.token.is_cancelled())
      co_return std::unexpected(PatcherError::cancelled().context(fmt::format("Error opening source file {}", source_path)));
    auto opened = co_await open_file_for_read(ctx, source_path);
    if (opened) {
      source = std::move(*opened);
      break;
    }
    // Other kinds of error draw no delay from the sequence and so end the loop at once, with the
    // open error itself as the cause.
    const auto delay = opened.error().is<PatcherError::Io>() ? delays.next() : std::nullopt;
    if (!delay)
      co_return std::unexpected(std::move(opened.error()).context(fmt::format("Error opening source file {}", source_path)));
    // Waiting on a timer suspends this coroutine and leaves its thread free for other work.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(*delay));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Only the opening is retried; a failed read of the opened file ends the run.
  if (auto read = co_await read_run(ctx, source, slice.buffer, first.offset, run_offset, bytes); !read)
    co_return std::unexpected(std::move(read.error()).context(fmt::format("Error reading chunk data from source file {}", source_path)));
  if (auto o = co_await override_modified(ctx, slice, *triples, run_offset, source_path, first.offset); !o)
    co_return std::unexpected(std::move(o.error()));
  queue_hashes(slice, *triples, run_offset);
  executor.events->emit(events::event::ExternalChunksRead{source_path, first.path_id, triples->size(), bytes});
  runtime::log::debug(kReadExistingTarget, fmt::format("Read {} existing external chunks ({} bytes) from file {} at offset {}",
                                                       triples->size(), bytes, source_path, first.offset));
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor
