#include "patcher/patch/executor/slice/execute_slice.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "patcher/patch/database/chunk_operations.hpp"
#include "patcher/patch/executor/errors/executor_error.hpp"
#include "patcher/patch/executor/pipeline/hash_jobs.hpp"
#include "patcher/patch/executor/pipeline/slice_watchdog.hpp"
#include "patcher/patch/executor/settings/setting_parse.hpp"
#include "patcher/patch/executor/slice/cache_existing.hpp"
#include "patcher/patch/executor/slice/read_runs.hpp"
#include "patcher/patch/executor/slice/slice_support.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/log.hpp"
#include "runtime/async/task.hpp"

namespace patcher::patch::executor {
namespace {

namespace asio = boost::asio;
namespace db = database;
using runtime::log::field;

bool in_chunk_refs(const planner::PatchPlan& plan, const planner::FilePlan& file_plan, std::uint64_t chunk_id) {
  if (file_plan.chunk_ref_count == 0) return false;
  const auto refs = std::span(plan.chunk_ref_records).subspan(file_plan.chunk_ref_start, file_plan.chunk_ref_count);
  const auto it = std::ranges::lower_bound(refs, chunk_id, {}, &planner::ChunkRefRecord::chunk_id);
  return it != refs.end() && it->chunk_id == chunk_id;
}

// The slice's step timer and its diagnostics: the "Slice diag" events when
// the slice's file matches the diag filter, the "Slice timing" events of
// steps at or above the threshold, and the slice timing summary.
class SliceSteps {
 public:
  SliceSteps(const PatchExecutor& executor, const ExecutorContext& ctx, std::string_view path,
             const planner::SlicePlan& slice)
      : summary_(executor.slice_timing.get()),
        clock_(*ctx.clock),
        timing_ms_(ctx.diagnostics.slice_timing_ms),
        diag_(ctx.diagnostics.slice_diag && settings::path_matches(ctx.diagnostics.slice_diag_path, path)),
        path_(path),
        offset_(slice.offset),
        length_(slice.length),
        started_(clock_.now()) {}

  bool diag() const { return diag_; }
  // "Slice diag {what}" with the slice's offset and length.
  void diag_done(std::string_view message) const {
    if (diag_) runtime::log::info(kSliceTarget, std::string(message), {field("slice_offset", offset_), field("slice_len", length_)});
  }
  // Ends a step: logs it when it reached the threshold, restarts the timer,
  // and returns its milliseconds for the summary.
  std::uint64_t step(std::string_view message) {
    const auto now = clock_.now();
    const auto ms = runtime::elapsed_ms(started_, now);
    started_ = now;
    if (timing_ms_ && ms >= *timing_ms_)
      runtime::log::info(kSliceTarget, std::string(message),
                         {field("path", path_), field("slice_offset", offset_), field("slice_len", length_),
                          field("elapsed_ms", ms)});
    return ms;
  }
  SliceTiming* summary() const { return summary_; }

 private:
  SliceTiming* summary_;
  const runtime::Clock& clock_;
  std::optional<std::uint64_t> timing_ms_;
  bool diag_;
  std::string_view path_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::chrono::nanoseconds started_;
};

// Removes the range's old rows and records the new ones in one transaction
// (with `record`, after the file's row): readers of the database see either
// the old rows or the new ones. It runs as one database task, so the time
// goes to the removal step.
asio::awaitable<PatcherResult<void>> replace_rows(const ExecutorContext& ctx, SliceSteps& steps, std::uint64_t path_id,
                                                  std::uint64_t start, std::uint64_t end,
                                                  std::vector<db::ChunkRow> rows, SliceRowRecord* record) {
  std::expected<void, db::ChunkReplaceFailure> replaced;
  if (record) {
    auto written = co_await ctx.database->UpdateFileAndReplaceChunks(std::int64_t(path_id), std::move(record->prepare),
                                                                     std::int64_t(start), std::int64_t(end),
                                                                     std::move(rows), std::move(record->then));
    if (written) {
      record->written = std::move(*written);
    } else if (written.error().then) {
      record->then_failed = std::move(written.error().error);
    } else {
      record->row_failed = written.error().row;
      record->lookup_failed = written.error().lookup;
      replaced = std::unexpected(std::move(written.error()));
    }
  } else {
    replaced = co_await ctx.database->ReplaceFileChunks(std::int64_t(path_id), std::int64_t(start), std::int64_t(end),
                                                        std::move(rows));
  }
  if (!replaced) {
    const auto& failure = replaced.error();
    const char* what = failure.row        ? (failure.lookup ? "Error looking up source file" : "Error adding file to database")
                       : failure.removing ? "Error removing chunks from database"
                                          : "Error writing chunks to database";
    co_return std::unexpected(std::move(replaced.error().error).context(what));
  }
  const auto remove_ms = steps.step("Slice timing: remove file chunks");
  if (auto* summary = steps.summary()) summary->record_remove(remove_ms);
  steps.diag_done("Slice diag removed file chunks");
  const auto update_ms = steps.step("Slice timing: update file chunks");
  if (auto* summary = steps.summary()) summary->record_update(update_ms);
  steps.diag_done("Slice diag updated file chunks");
  co_return PatcherResult<void>{};
}

// The plan entry at `index` of the slice: its chunk id and source, 0 and 0
// outside the plan.
std::pair<std::uint64_t, std::uint32_t> entry_at(const planner::PatchPlan& plan, const planner::SlicePlan& slice,
                                                 std::uint64_t index) {
  const auto abs = saturating_add(slice.chunk_entry_start, index);
  if (abs >= plan.chunk_entries.size()) return {0, 0};
  return {plan.chunk_entries[abs].chunk_id, plan.chunk_entries[abs].source};
}

// Runs of one slice read at once, at most.
constexpr std::size_t kRunsInFlight = 16;

// Slices up to this size are written on the slice's own thread.
constexpr std::size_t kInPlaceWriteBytes = 128 * 1024;

std::vector<std::uint64_t> chunk_ids_of(const std::vector<planner::PlanChunkEntry>& entries) {
  std::vector<std::uint64_t> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.chunk_id);
  return ids;
}

// The reads of a slice's runs: started in order, each a coroutine of its
// own on the slice's executor, and taken up in the same order. A run's
// chunk ids count as being read until the run is taken up.
class RunReads {
 public:
  using Result = PatcherResult<std::vector<planner::PlanChunkEntry>>;
  struct Ended {
    Result result;
    std::exception_ptr broken;  // a broken plan invariant, rethrown by the slice
  };

  explicit RunReads(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  RunReads(const RunReads&) = delete;
  RunReads& operator=(const RunReads&) = delete;

  bool empty() const { return running_.empty(); }
  std::size_t size() const { return running_.size(); }

  // One of the entries' chunks is read by a run not yet taken up.
  bool overlaps(const std::vector<planner::PlanChunkEntry>& entries) const {
    if (reading_.empty()) return false;
    return std::ranges::any_of(entries, [&](const auto& e) { return reading_.contains(e.chunk_id); });
  }

  void start(std::vector<std::uint64_t> ids, asio::awaitable<Result> read) {
    for (const auto id : ids) ++reading_[id];
    auto done = std::make_shared<Done>();
    running_.push_back({std::move(ids), done});
    ::runtime::async::co_spawn(executor_, run(std::move(read), std::move(done)), asio::detached);
  }

  // Waits for the oldest read to end; only while not empty().
  asio::awaitable<Ended> take_front() {
    auto front = std::move(running_.front());
    running_.pop_front();
    auto ended = co_await Done::wait(front.done);
    for (const auto id : front.ids)
      if (auto it = reading_.find(id); it != reading_.end() && --it->second == 0) reading_.erase(it);
    co_return ended;
  }

 private:
  using Done = runtime::async::Completion<Ended>;
  struct Running {
    std::vector<std::uint64_t> ids;
    std::shared_ptr<Done> done;
  };

  static asio::awaitable<void> run(asio::awaitable<Result> read, std::shared_ptr<Done> done) {
    Ended ended;
    try {
      ended.result = co_await std::move(read);
    } catch (...) {
      ended.broken = std::current_exception();
    }
    done->set(std::move(ended));
  }

  asio::any_io_executor executor_;
  std::deque<Running> running_;
  std::unordered_map<std::uint64_t, std::uint32_t> reading_;
};

using CopiesAhead = runtime::async::Completion<std::optional<ExistingChunkCopies>>;

// The cache step's copies, read ahead; none (the step then reads them
// itself) when that failed in any way.
asio::awaitable<void> read_copies_ahead(const ExecutorContext& ctx, std::shared_ptr<ExecutorFile> file, CacheRange range,
                                        std::shared_ptr<CopiesAhead> done) {
  std::optional<ExistingChunkCopies> copies;
  try {
    copies = co_await read_existing_chunk_copies(ctx, std::move(file), range);
  } catch (...) {
    copies.reset();
  }
  done->set(std::move(copies));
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
  SliceSteps steps(executor, ctx, target.path, slice_plan);
  if (steps.diag())
    runtime::log::info(kSliceTarget, "Slice diag start",
                       {field("slice_offset", offset), field("slice_len", slice_plan.length),
                        field("chunk_count", slice_plan.chunk_entry_count)});
  const auto watchdog = SliceWatchdog::start(co_await asio::this_coro::executor, target.path, offset, slice_plan.length,
                                             ctx.diagnostics.slice_watchdog_ms, *ctx.clock);

  auto buffer = ctx.slice_buffers ? ctx.slice_buffers->acquire(slice_plan.length)
                                  : std::make_shared<SliceBuffer>(slice_plan.length);
  HashJobs hashes(co_await asio::this_coro::executor, *ctx.pool, buffer, target.chunking_version,
                  executor.read_timing, ctx.token, {});
  SliceState state{target.path, file_plan, slice_plan, target.file, buffer, hashes};
  std::vector<db::ChunkRow> rows;
  rows.reserve(slice_plan.chunk_entry_count);

  // The chunks the cache step copies are read from the file and checked
  // while the runs are read: nothing changes the range's bytes or rows
  // before that step, which keeps its place (its events, the cache writes).
  // It has ended before the slice returns.
  const CacheRange cache_range{file_plan.path_id,      file_plan.chunk_ref_start, file_plan.chunk_ref_count, offset,
                               end,                    target.chunking_version};
  std::shared_ptr<CopiesAhead> copies_ahead;
  if (file_plan.chunk_ref_count != 0) {
    copies_ahead = std::make_shared<CopiesAhead>();
    ::runtime::async::co_spawn(co_await asio::this_coro::executor, read_copies_ahead(ctx, target.file, cache_range, copies_ahead),
                   asio::detached);
  }

  // Runs are formed in order and read side by side, a few at a time; each
  // is then taken up in order (its rows, the cache copy of a downloaded
  // chunk). A run waits to be formed while a chunk of it is still being
  // read by an earlier run, so it sees the cache as a reader one after
  // another would. Every started read has ended before the slice returns.
  RunReads reads(co_await asio::this_coro::executor);
  std::optional<PatcherError> failed;
  std::exception_ptr broken;
  std::uint64_t index = 0;     // next entry to take up
  std::uint64_t position = 0;  // its byte position
  std::uint64_t next_index = 0;     // next entry to form a run from
  std::uint64_t next_position = 0;  // its byte position
  while (index < slice_plan.chunk_entry_count || !reads.empty()) {
    while (!failed && !broken && next_index < slice_plan.chunk_entry_count && reads.size() < kRunsInFlight) {
      if (ctx.token.is_cancelled()) {
        failed = PatcherError::cancelled();
        break;
      }
      PatcherResult<ChunkRun> formed = std::unexpected(PatcherError::cancelled());
      try {
        formed = form_chunk_run(ctx, state, next_index);
      } catch (...) {
        broken = std::current_exception();
        break;
      }
      if (!formed) {
        failed = std::move(formed.error());
        break;
      }
      if (reads.overlaps(formed->entries)) break;  // after the earlier reads of its chunks
      const auto [first_id, first_state] = entry_at(plan, slice_plan, next_index);
      if (steps.diag())
        runtime::log::info(kSliceTarget, "Slice diag read chunk run start",
                           {field("slice_offset", offset), field("chunk_index", next_index),
                            field("chunk_id", fmt::format("{:016X}", first_id)),
                            field("chunk_state", std::int32_t(first_state))});
      if (watchdog) watchdog->progress(next_index, first_id, first_state);
      std::uint64_t bytes = 0;
      for (const auto& entry : formed->entries) bytes = saturating_add(bytes, entry.size);
      const auto count = formed->entries.size();
      auto ids = chunk_ids_of(formed->entries);
      reads.start(std::move(ids), read_formed_run(executor, ctx, state, std::move(*formed), next_position));
      next_index += count;
      next_position = saturating_add(next_position, bytes);
    }
    if (reads.empty()) break;  // nothing more can be read: done, or failed before a read
    auto ended = co_await reads.take_front();
    if (ended.broken && !broken) broken = ended.broken;
    if (broken || failed) continue;  // the remaining reads end first
    if (!ended.result) {
      failed = std::move(ended.result.error());
      continue;
    }
    auto& run = *ended.result;
    if (steps.diag())
      runtime::log::info(kSliceTarget, "Slice diag read chunk run done",
                         {field("slice_offset", offset), field("chunk_index", index), field("run_len", run.size())});
    if (watchdog && !run.empty())
      watchdog->progress(saturating_add(index, run.size()), run.back().chunk_id, run.back().source);
    for (const auto& entry : run) {
      if (entry.size == 0) {
        failed = PatcherError::manifest(fmt::format("Missing chunk size for {:016X}", entry.chunk_id));
        break;
      }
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
        if (!written) {
          failed = executor_error(PatchExecutorError::write_downloaded_chunk_to_cache(id), std::move(written.error()));
          break;
        }
        ctx.tracker->pin_if_referenced(*ctx.cache, id);
      }
      ++index;
      position += entry.size;
    }
  }
  std::optional<ExistingChunkCopies> copies;
  if (copies_ahead) copies = co_await CopiesAhead::wait(copies_ahead);
  if (broken) std::rethrow_exception(broken);
  if (failed) co_return std::unexpected(std::move(*failed));

  if (const auto ms = steps.step("Slice timing: read chunk runs"); steps.summary())
    steps.summary()->record_read(ms, slice_plan.length);

  // Chunks of the current content that later reads need leave for the
  // cache before the write replaces them.
  if (auto kept = co_await cache_existing_chunks(executor, ctx, target.file, cache_range, std::move(copies)); !kept)
    co_return std::unexpected(std::move(kept.error()));
  if (const auto ms = steps.step("Slice timing: cache existing chunks"); steps.summary()) steps.summary()->record_cache(ms);
  steps.diag_done("Slice diag cache existing chunks done");

  // Nothing is written or recorded before every chunk from disk checked out.
  hashes.flush();
  if (auto checked = co_await hashes.wait_all(); !checked) co_return std::unexpected(std::move(checked.error()));
  if (const auto ms = steps.step("Slice timing: hash chunk data"); steps.summary()) steps.summary()->record_hash(ms);

  if (!buffer->empty()) {
    auto write = [file = target.file, buffer, offset]() -> PatcherResult<void> {
      if (auto w = file->write_at(offset, *buffer); !w) return std::unexpected(PatcherError::io(std::move(w.error())));
      return {};
    };
    // A small slice is written in place: copying it into the page cache
    // takes less than handing it to the pool and being woken again, and
    // most of a game's files are that small. A large one would hold up the
    // other jobs of this thread, so it goes to the pool.
    PatcherResult<void> written;
    if (buffer->size() <= kInPlaceWriteBytes) {
      written = ctx.token.is_cancelled() ? PatcherResult<void>(std::unexpected(PatcherError::cancelled())) : write();
    } else {
      written = co_await on_pool(ctx, "File write", std::move(write));
    }
    if (!written) co_return std::unexpected(std::move(written.error()).context("Error writing slice"));
  }
  if (const auto ms = steps.step("Slice timing: write slice data"); steps.summary())
    steps.summary()->record_write(ms, slice_plan.length);
  steps.diag_done("Slice diag wrote file data");
  executor.events->emit(
      events::event::SliceWritten{target.path, file_plan.path_id, file_plan.path_id, slice_plan.length, offset});
  runtime::log::debug(kSliceTarget,
                      fmt::format("Wrote {}-byte slice of file {} at offset {}-{}", slice_plan.length, target.path, offset, end));

  // The bytes are on disk: the buffer goes back before the rows are
  // recorded, which may take the file's finishing steps with it.
  hashes.release_buffer();
  state.buffer.reset();
  buffer.reset();

  // The range's old rows leave in the transaction that records the new ones,
  // once the bytes are on disk.
  if (auto recorded = co_await replace_rows(ctx, steps, file_plan.path_id, offset, end, std::move(rows), target.record);
      !recorded)
    co_return std::unexpected(std::move(recorded.error()));
  steps.diag_done("Slice diag completed");
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor
