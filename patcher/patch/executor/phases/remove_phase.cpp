/*
 * Schedules deletions so that a directory is tried only once the entries counted under it have
 * ended without an error. Planning resolves the targets, counts the entries per parent path id,
 * and splits them between a ready queue in plan order and a set of held directories. The
 * collecting loop starts ready jobs up to the limit, takes one result at a time and counts its
 * parent down; at zero the held directory joins the queue. Jobs report back only through the
 * JobSet, so the counts and maps belong to one coroutine and need no lock.
 */
#include "patcher/patch/executor/phases/remove_phase.hpp"

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "patcher/patch/executor/phases/install_io.hpp"
#include "patcher/patch/executor/phases/job_set.hpp"
#include "patcher/patch/executor/phases/retry_step.hpp"
#include "patcher/patch/executor/pipeline/symlink_target.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::phases {
namespace {

using boost::asio::awaitable;
using planner::format_id;

// A plan entry in resolved form. A reduced copy also serves as the JobSet key, because the
// collecting loop needs the parent id after the job itself is gone.
struct RemoveJob {
  bool has_parent = false;
  std::uint64_t parent_path_id = 0;
  std::string path;
  // For a file the id its database row is looked up by, for a directory its index in the plan's
  // directory table.
  std::uint64_t id = 0;
  bool is_directory = false;
  // A file's row as the first pass found it, when the job need not look it
  // up again: nothing else writes the row before the job runs, unless the
  // plan removes the same file twice.
  std::optional<database::FileRow> row;
  // With `row`, for a file some of whose chunks go to the cache first: its
  // chunk rows, read with the others' in one task.
  std::optional<std::vector<database::ChunkRow>> chunks;

  // The job without what only its run reads (for its marks and its parent).
  RemoveJob marker() const { return {has_parent, parent_path_id, path, id, is_directory, std::nullopt, std::nullopt}; }
};

// What a remove plan names: a directory of the plan, or a file of the database.
awaitable<PatcherResult<RemoveJob>> resolve_target(const PhaseContext& context, const planner::RemovePlan& remove) {
  const auto& plan = *context.plan;
  // A parent id of 0 stands for no parent; such an entry counts towards no directory.
  RemoveJob job{remove.parent_path_id != 0, remove.parent_path_id, {}, remove.target, false, std::nullopt, std::nullopt};
  if (plan.is_directory_removal(remove)) {
    job.path = plan_directory_path(plan, remove.target);
    job.is_directory = true;
    co_return job;
  }
  auto row = co_await context.database->GetFile(planner::to_signed(remove.target));
  if (!row) {
    co_return std::unexpected(
        std::move(row.error()).context(fmt::format("Error looking up file {} in database", format_id(remove.target))));
  }
  // The query worked but found no row: the plan and the database disagree, which is InvalidState
  // and not a database error.
  if (!*row) {
    co_return std::unexpected(
        PatcherError::invalid_state(fmt::format("File {} missing from database", format_id(remove.target))));
  }
  // The path is copied first, because the next line moves the row away.
  job.path = (*row)->path;
  job.row = std::move(**row);
  co_return job;
}

// A file entry resolved from its looked-up row.
PatcherResult<RemoveJob> known_target(const planner::RemovePlan& remove, const std::optional<database::FileRow>& row) {
  if (!row) {
    return std::unexpected(
        PatcherError::invalid_state(fmt::format("File {} missing from database", format_id(remove.target))));
  }
  return RemoveJob{remove.parent_path_id != 0, remove.parent_path_id, row->path, remove.target, false, row,
                   std::nullopt};
}

// The job's start and end marks: entered and left at once, as in the log of
// every job.
void mark_remove_job(const char* name, const RemoveJob& job) {
  runtime::log::Span mark(runtime::log::Level::Info, kRemovePlansTarget, name,
                          {runtime::log::field("category", "cpu"), runtime::log::field("id", format_id(job.id)),
                           runtime::log::field("path", job.path)});
}

awaitable<PatcherResult<void>> run_job_body(std::shared_ptr<PhaseContext> context, RemoveJob job);

awaitable<PatcherResult<void>> run_job(std::shared_ptr<PhaseContext> context, RemoveJob job) {
  mark_remove_job("Start remove job", job);
  // Taken before the job is moved into the body, since the end mark still needs its id and path.
  RemoveJob marked = job.marker();
  auto result = co_await run_job_body(std::move(context), std::move(job));
  mark_remove_job("Complete remove job", marked);
  co_return result;
}

// A directory job ends as a success whatever delete_directory met, so its parent is still counted
// down. A file job needs its plan entry, which goes with the row to the deletion, and the row
// itself, either carried by the job or read now.
awaitable<PatcherResult<void>> run_job_body(std::shared_ptr<PhaseContext> context, RemoveJob job) {
  if (job.is_directory) {
    co_await delete_directory(*context, job.path);
    co_return PatcherResult<void>{};
  }
  const auto& removes = context->plan->remove_plans;
  const planner::RemovePlan* remove = nullptr;
  for (const auto& r : removes) {
    if (r.target == job.id) {
      remove = &r;
      break;
    }
  }
  if (!remove) {
    co_return std::unexpected(
        PatcherError::invalid_state(fmt::format("Remove plan entry missing for file {}", format_id(job.id))));
  }
  // A carried row is used together with its chunk rows. Without one the row is read now and
  // `chunks` stays empty, so the deletion gets no chunk rows from here.
  PatcherResult<std::optional<database::FileRow>> row = std::move(job.row);
  std::optional<std::vector<database::ChunkRow>> chunks;
  if (*row) {
    chunks = std::move(job.chunks);
  } else {
    row = co_await context->database->GetFile(planner::to_signed(job.id));
  }
  if (!row) {
    co_return std::unexpected(
        std::move(row.error()).context(fmt::format("Error looking up file {} in database", format_id(job.id))));
  }
  if (!*row) {
    co_return std::unexpected(PatcherError::invalid_state(fmt::format("File {} missing from database", format_id(job.id))));
  }
  runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::executor::pipeline::delete",
                          "PatchExecutor::ExecuteDeletedFilePlan",
                          {runtime::log::field("category", "cpu"), runtime::log::field("path", (*row)->path)});
  co_return co_await execute_deleted_file_plan(*context, std::move(**row), *remove, std::move(chunks));
}

}  // namespace

// Collects names from the directory upwards and joins them in reverse: for c in b in a, `names` is
// c, b, a and `joined` is a/b/c. A negative parent_index ends the walk at the top. In a table of 3
// directories a cycle ends after 4 names, one more than a valid chain can have.
std::string plan_directory_path(const planner::PatchPlan& plan, std::uint64_t index) {
  std::vector<const std::string*> names;
  // A parent chain longer than the table is a cycle; stop there.
  for (std::int64_t i = std::int64_t(index); i >= 0 && std::uint64_t(i) < plan.directories.size() &&
                                            names.size() <= plan.directories.size();
       i = plan.directories[std::size_t(i)].parent_index) {
    names.push_back(&plan.directories[std::size_t(i)].name);
  }
  std::string joined;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    // Tests the joined text and not the position, so an empty name at the top puts no slash in
    // front.
    if (!joined.empty()) joined += '/';
    joined += **it;
  }
  return normalize_link_path(joined);
}

// `relative` is taken by value so that the coroutine keeps its own copy while suspended. The
// status check is part of the retried step, so another attempt judges the entry as it is then.
awaitable<void> delete_directory(const PhaseContext& context, std::string relative) {
  runtime::log::debug(kDeleteTarget, fmt::format("Deleting directory {}", relative));
  auto path = full_path(context, relative);
  PatcherResult<void> removed;
  // A refused path skips the disk step but still reaches the log and the event below.
  if (!path) {
    removed = std::unexpected(std::move(path.error()));
  } else {
    removed = co_await with_retry(context, RetryOn::Io, [&] {
      return blocking_io(context, "Directory delete", [fs = context.file_system, p = *path]() -> platform::IoResult<void> {
        auto status = fs->symlink_status(p);
        if (!status) {
          // Already gone counts as deleted.
          if (status.error().kind == runtime::IoErrorKind::NotFound) return {};
          return std::unexpected(std::move(status.error()));
        }
        // A link where the plan expects its directory is not ours to remove.
        if (status->kind != platform::EntryKind::Directory) return std::unexpected(runtime::IoError::from_errno(ENOTDIR));
        auto r = fs->remove_directory(p);
        // The entry can also vanish between the status check and this call, with the same outcome.
        if (!r && r.error().kind == runtime::IoErrorKind::NotFound) return {};
        return r;
      });
    });
    if (!removed) {
      removed = std::unexpected(
          access_diagnostics(context, WindowsFileAccessOperation::DeleteDirectory, *path, std::move(removed.error())));
    }
  }
  // The error ends here, so one directory that cannot be removed does not stop the phase.
  if (!removed) {
    auto error = std::move(removed.error()).context(fmt::format("Error removing deleted directory {}", relative));
    runtime::log::error(kDeleteTarget, error.to_string());
  }
  context.emit(events::event::DirectoryRemoved{relative, 0});
}

// Targets are resolved before the first job starts, so a file missing from the database fails the
// phase with nothing deleted. Example: entries 0 and 1 are files a/x and a/y, entry 2 is directory
// a. The count for a starts at 2 and entry 2 is held; the two files bring it to 1 and then 0, and
// entry 2 becomes ready.
awaitable<PatcherResult<void>> execute_remove_plans(std::shared_ptr<PhaseContext> context) {
  const auto& plan = *context->plan;
  const auto& removes = plan.remove_plans;
  // Parent path id to the number of its entries not yet done.
  std::unordered_map<std::uint64_t, std::uint64_t> pending_dependants;
  // Path id of a waiting directory to the index of its entry in `removes`.
  std::unordered_map<std::uint64_t, std::uint64_t> held_directories;
  // Serves only the debug text about waiting directories.
  std::unordered_map<std::uint64_t, std::string> directory_paths;
  // Keyed by plan index, so that ready entries start in plan order.
  std::map<std::uint64_t, RemoveJob> ready;

  for (const auto& remove : removes) {
    if (remove.parent_path_id != 0) ++pending_dependants[remove.parent_path_id];
  }
  // The file entries' rows, looked up in one database task; should that
  // fail, each entry is looked up on its own, so the failure reported is
  // the one of the first entry that fails.
  std::vector<std::int64_t> file_ids;
  // The ids keep the order of the entries; the loop below relies on it to pair rows with entries.
  for (const auto& remove : removes) {
    if (!plan.is_directory_removal(remove)) file_ids.push_back(planner::to_signed(remove.target));
  }
  std::optional<std::vector<std::optional<database::FileRow>>> file_rows;
  if (!file_ids.empty()) {
    if (auto rows = co_await context->database->GetFiles(std::move(file_ids)); rows) file_rows = std::move(*rows);
  }
  // A file the plan removes more than once is looked up again by each job:
  // the first deletion takes its row away.
  std::unordered_map<std::uint64_t, std::uint32_t> file_entries;
  for (const auto& remove : removes) {
    if (!plan.is_directory_removal(remove)) ++file_entries[remove.target];
  }
  // Moves on file entries only, in step with `file_ids`: for file, directory, file the second file
  // takes row 1.
  std::size_t next_row = 0;
  for (std::uint64_t index = 0; index < removes.size(); ++index) {
    const auto& remove = removes[index];
    if (plan.is_directory_removal(remove)) {
      std::string path = plan_directory_path(plan, remove.target);
      // The entry names its directory by table index, while the entries below name it by path id;
      // deriving the id from the path brings the two together.
      const auto key = planner::path_id(path);
      directory_paths[key] = path;
      // The counts are complete by now, so a directory is held even when its entries come later in
      // the plan.
      if (pending_dependants.contains(key)) {
        held_directories[key] = index;
        continue;
      }
      runtime::log::debug(kRemovePlansTarget, fmt::format("Queueing job to delete directory {}", path));
      ready.emplace(index, RemoveJob{remove.parent_path_id != 0, remove.parent_path_id, std::move(path), remove.target,
                                     true, std::nullopt, std::nullopt});
      continue;
    }
    auto job = file_rows ? known_target(remove, (*file_rows)[next_row++]) : co_await resolve_target(*context, remove);
    if (!job) co_return std::unexpected(std::move(job.error()));
    if (file_entries[remove.target] > 1) job->row.reset();
    runtime::log::debug(kRemovePlansTarget, fmt::format("Queueing job to delete file {}", job->path));
    ready.emplace(index, std::move(*job));
  }

  // The chunk rows of the files whose chunks go to the cache before they
  // are deleted, in one task; should that fail, each job reads its own.
  {
    std::vector<database::PatchDatabase::ChunkRange> ranges;
    std::vector<RemoveJob*> wanting;
    for (auto& [index, job] : ready) {
      // A file whose row was dropped above reads its rows in its own job, and one without chunk
      // references has nothing to cache.
      if (job.is_directory || !job.row || removes[index].chunk_ref_count == 0) continue;
      ranges.push_back({job.row->path_id, 0, job.row->size});
      // Map nodes stay in place and nothing is inserted before the rows are handed out, so the
      // pointer remains valid.
      wanting.push_back(&job);
    }
    if (!ranges.empty()) {
      if (auto rows = co_await context->database->EnumerateFilesChunks(std::move(ranges)); rows) {
        // `ranges` and `wanting` were filled together, so result i belongs to job i.
        for (std::size_t i = 0; i < wanting.size(); ++i) wanting[i]->chunks = std::move((*rows)[i]);
      }
    }
  }

  const std::uint64_t permits = context->concurrency();
  JobSet<RemoveJob> running(co_await boost::asio::this_coro::executor);
  std::optional<PatcherError> first_error;

  for (;;) {
    if (ready.empty() && running.running() == 0) break;
    // After the first error nothing more starts, even if entries are still ready.
    while (!first_error && !ready.empty() && running.running() < permits) {
      auto node = ready.extract(ready.begin());
      RemoveJob job = std::move(node.mapped());
      // The key is copied out before the job is moved into its coroutine.
      RemoveJob key = job.marker();
      running.start(std::move(key), run_job(context, std::move(job)));
    }
    // After an error `ready` may still hold entries while no job runs; next() would then wait
    // without end.
    if (running.running() == 0) break;
    // Declared outside the block so that the wait span closes as soon as a job has ended.
    std::optional<JobSet<RemoveJob>::Ended> waited;
    {
      runtime::log::Span wait(runtime::log::Level::Info, kRemovePlansTarget,
                              first_error ? "PatchExecutor::ExecuteRemovePlansConcurrent::WaitExit"
                                          : "PatchExecutor::ExecuteRemovePlansConcurrent::Wait",
                              {runtime::log::field("category", "wait")});
      waited.emplace(co_await running.next());
    }
    auto& ended = *waited;
    // Read before the phase cancels the token itself: with no error so far, a cancelled token
    // means the request came from elsewhere.
    const bool cancelled_outside = !first_error && context->token.is_cancelled();
    if (!ended.result) {
      // Only the first failure is kept; jobs that end as Cancelled because of it must not replace
      // the cause.
      if (!first_error) {
        context->token.cancel();
        first_error = std::move(ended.result.error());
        if (running.running() > 0) {
          runtime::log::info(kRemovePlansTarget, fmt::format("Waiting for {} deletion jobs to complete before returning error",
                                                             running.running()));
        }
      }
      // The parent is not counted down, so a directory that may still contain the failed entry is
      // not released.
      continue;
    }
    if (cancelled_outside) {
      // Collect the jobs already dispatched before reporting.
      first_error = PatcherError::cancelled();
      continue;
    }
    const auto& job = ended.key;
    if (!job.has_parent) continue;
    auto count = pending_dependants.find(job.parent_path_id);
    // Also keeps the unsigned count from wrapping below 0.
    if (count == pending_dependants.end() || count->second == 0) continue;
    if (--count->second > 0) {
      if (!first_error) {
        if (auto p = directory_paths.find(job.parent_path_id); p != directory_paths.end()) {
          runtime::log::debug(kRemovePlansTarget,
                              fmt::format("Waiting for {} more dependencies to complete before queueing job to delete directory {}",
                                          count->second, p->second));
        }
      }
      continue;
    }
    // Successes after an error are still counted but release no directory.
    if (first_error) continue;
    auto held = held_directories.find(job.parent_path_id);
    // The plan does not remove this parent, so nothing waits for the count.
    if (held == held_directories.end()) continue;
    const std::uint64_t index = held->second;
    held_directories.erase(held);
    if (index >= removes.size()) {
      context->token.cancel();
      first_error = PatcherError::invalid_state("Pending directory index out of bounds");
      continue;
    }
    const auto& remove = removes[index];
    std::string path = plan_directory_path(plan, remove.target);
    runtime::log::debug(kRemovePlansTarget, fmt::format("Queueing dependent job to delete directory {}", path));
    // Queued under its plan index, it goes ahead of ready entries with a higher one.
    ready.emplace(index, RemoveJob{remove.parent_path_id != 0, remove.parent_path_id, std::move(path), remove.target,
                                   true, std::nullopt, std::nullopt});
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor::phases
