/*
 * Brings the patch database back in line with what a verification found on disk: files are cut
 * into chunk rows again, or lose their rows and, where still present, are deleted. Repair first
 * tries RebuildDatabase on the files in doubt and falls back to purge_and_rebuild, which purges
 * the database and rebuilds it from the files that are not excluded. RebuildDatabase runs
 * classify, then rechunk_phase, then deletion_phase, with one transaction around the two phases
 * and its commit last. A shrinking set of extra directories passes through these steps: files that
 * stay take their ancestors out of it, and deletion_phase tries to remove the rest.
 */
#include "patcher/patch/repairer/repairer.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "patcher/patch/database/chunk_operations.hpp"
#include "patcher/patch/database/file_operations.hpp"
#include "patcher/patch/repairer/install_path.hpp"
#include "patcher/patch/repairer/rechunk_jobs.hpp"
#include "patcher/patch/verifier/path_builders.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::repairer {
namespace {

using verifier::path_id_less;
using verifier::ScannedDirectory;
using verifier::ScannedFile;
namespace files_db = database::file_operations;
namespace chunks_db = database::chunk_operations;

constexpr std::string_view kUniqueOwnership = "Patch database must be uniquely owned during repair";

PatcherError repairer_error(PatchRepairerError::Value value) {
  return PatcherError::PatchRepairer{PatchRepairerError{std::move(value)}};
}

// The cast to unsigned makes negative ids print as their 64-bit pattern: 255 gives
// 00000000000000FF and -1 gives FFFFFFFFFFFFFFFF.
std::string hex_id(std::int64_t id) { return fmt::format("{:016X}", static_cast<std::uint64_t>(id)); }

template <class T>
PatcherResult<T> wrap(PatcherResult<T> result, std::string context) {
  return with_context(std::move(result), std::move(context));
}

// The ids must already be sorted by path_id_less; a list in any other order can make the binary
// search miss an id that is there.
bool sorted_contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::binary_search(ids.begin(), ids.end(), id, path_id_less);
}

// Binary search, so the directories must be in path_id_less order. Returns null for an unknown id;
// otherwise the pointer goes into the vector and lasts only as long as the vector is left
// unchanged.
const ScannedDirectory* find_scanned_directory(const std::vector<ScannedDirectory>& dirs, std::int64_t id) {
  auto it = std::lower_bound(dirs.begin(), dirs.end(), id,
                             [](const ScannedDirectory& d, std::int64_t v) { return path_id_less(d.path_id, v); });
  return it != dirs.end() && it->path_id == id ? &*it : nullptr;
}

const ScannedFile* find_file(const std::vector<ScannedFile>& files, std::int64_t id) {
  auto it = std::lower_bound(files.begin(), files.end(), id,
                             [](const ScannedFile& f, std::int64_t v) { return path_id_less(f.path_id, v); });
  return it != files.end() && it->path_id == id ? &*it : nullptr;
}

// Takes a directory and its ancestors out of the set.
void release_chain(std::int64_t id, const std::vector<ScannedDirectory>& dirs, std::unordered_set<std::int64_t>& set) {
  // Id 0 stands for no parent and ends the walk. The step limit ends it too if parent ids form a
  // cycle: with 3 directories at most 4 ids are visited. An id without a scanned directory is
  // still erased before the walk stops.
  for (std::size_t steps = 0; id != 0 && steps <= dirs.size(); ++steps) {
    set.erase(id);
    const auto* dir = find_scanned_directory(dirs, id);
    if (!dir) break;
    id = dir->parent_id;
  }
}

// A hash set has no dependable order; sorting gives the same list on each run.
std::vector<std::int64_t> sorted_ids(const std::unordered_set<std::int64_t>& set) {
  std::vector<std::int64_t> out(set.begin(), set.end());
  std::sort(out.begin(), out.end(), path_id_less);
  return out;
}

// The plan of one rebuild. A file lands in jobs, in removal_list or, when it is no candidate, in
// neither. Files missing from disk are not part of it; deletion_phase reads those from the
// verification itself.
struct Classification {
  std::vector<RepairRechunkJob> jobs;
  // Kept in the order of the verification's file list. deletion_phase searches it with
  // sorted_contains, so that order has to be the path_id_less one.
  std::vector<std::int64_t> removal_list;
  // Still provisional after classify: a directory whose only files are rechunk candidates remains
  // listed until record_job has stored one of them.
  std::vector<std::int64_t> extra_directories;
};

// No disk or database change happens here. A file whose chunking version
// this build cannot cut is not the repair's to delete: it fails the repair.
PatcherResult<Classification> classify(const PatchRepairer& repairer) {
  const auto& v = repairer.verification;
  std::vector<std::int64_t> candidates;
  // In a full repair the list stays empty because it is not consulted. Otherwise it is the union
  // of both lists without duplicates: inconsistent {5, 9} and extra {7, 9} give {5, 7, 9}.
  if (!repairer.full_repair) {
    candidates = v.inconsistent_files;
    candidates.insert(candidates.end(), v.extra_files.begin(), v.extra_files.end());
    std::sort(candidates.begin(), candidates.end(), path_id_less);
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  std::unordered_set<std::int64_t> extra_dirs(v.extra_directories.begin(), v.extra_directories.end());
  const auto* manifest_files = repairer.manifest->files();
  const auto* parameter_sets = repairer.manifest->chunking_parameters();
  verifier::DirectoryPathMemo memo;
  Classification out;
  for (const auto& f : v.files) {
    // Exclusion wins over everything else, a full repair included: an excluded file is neither
    // rechunked nor deleted.
    const bool excluded = !v.excluded_paths.empty() && v.excluded_paths.contains(f.path_id);
    const bool candidate = !excluded && (repairer.full_repair || sorted_contains(candidates, f.path_id));
    if (!candidate) {
      // A file that is left alone stays on disk, so the directories above it must not be deleted
      // as extra. Candidates do not release theirs here, since their rechunk may still fail and
      // the file be deleted.
      if (f.parent_id != 0) release_chain(f.parent_id, v.directories, extra_dirs);
      continue;
    }
    RepairRechunkJob job;
    job.path_id = f.path_id;
    job.scanned = f;
    // Looks the file up in the manifest index, which must be sorted by path_id_less. The bounds
    // check on file_index guards the access to the manifest's file list below.
    auto ref = std::lower_bound(v.manifest_index.begin(), v.manifest_index.end(), f.path_id,
                                [](const verifier::ManifestFileRef& r, std::int64_t id) { return path_id_less(r.path_id, id); });
    const bool in_manifest = ref != v.manifest_index.end() && ref->path_id == f.path_id && manifest_files &&
                             ref->file_index < manifest_files->size();
    if (in_manifest) {
      const auto& mf = (*manifest_files)[ref->file_index];
      // For a file in the manifest the chunking parameters come from the manifest's parameter set,
      // not from the scan. If no set has the id, the job keeps its default values.
      if (parameter_sets) {
        for (const auto& set : *parameter_sets) {
          if (set.id != mf.chunking_parameter_set_id) continue;
          job.chunking_version = set.version;
          job.min_chunk_size = set.min_chunk_size;
          job.chunk_size = set.chunk_size;
          job.max_chunk_size = set.max_chunk_size;
          break;
        }
      }
      job.executable = mf.executable != 0;
      job.is_symlink_directory = mf.is_symlink_directory != 0;
      job.file_type = mf.file_type;
    } else {
      // Neither the manifest nor the scan gives a way to cut this file, so it goes to deletion.
      // With a version other than 0 the file is kept and rechunked under the scan's own
      // parameters, although the manifest does not list it.
      if (f.chunking_version == 0) {
        out.removal_list.push_back(f.path_id);
        continue;
      }
      job.chunking_version = f.chunking_version;
      job.min_chunk_size = f.min_chunk_size;
      job.chunk_size = f.chunk_size;
      job.max_chunk_size = f.max_chunk_size;
      job.file_type = f.file_type;
      job.executable = (f.permissions & verifier::kPermissionExecutable) != 0;
    }
    job.path = verifier::scan_file_path(f.parent_id, f.name, v.directories, v.file_strings, v.directory_strings, memo)
                   .value_or(std::string());
    // Version 4 still passes; a 5 ends the whole classification, not just this file. The start of
    // the error message is what is_unsupported_version looks for, so both texts have to change
    // together.
    if (job.chunking_version > 4) {
      runtime::log::info(kRepairerTarget, fmt::format("Marking file {} with unsupported chunking format version {} for deletion",
                                                      job.path, job.chunking_version));
      return std::unexpected(PatcherError::invalid_data(fmt::format("Invalid chunking version {}", job.chunking_version)));
    }
    out.jobs.push_back(std::move(job));
  }
  // Orders the jobs by path, with the id as tie-breaker. This has to be done before the jobs are
  // handed out, because a result names its job by its index in this vector.
  std::stable_sort(out.jobs.begin(), out.jobs.end(), [](const RepairRechunkJob& a, const RepairRechunkJob& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.path_id < b.path_id;
  });
  out.extra_directories = sorted_ids(extra_dirs);
  return out;
}

// Builds the database row of a rechunked file. Size, timestamp and symlink target come from the
// scan, while the chunking parameters are those the job was cut with, so the row matches the chunk
// rows stored beside it.
database::FileRow file_row(const RepairRechunkJob& job, const PatchRepairer& repairer) {
  const auto& s = job.scanned;
  database::FileRow row;
  row.path = job.path;
  if (const auto* target = verifier::string_at(repairer.verification.file_strings, s.symlink_target); target) {
    row.symlink = *target;
  }
  row.path_id = job.path_id;
  row.size = static_cast<std::int64_t>(s.size);
  row.timestamp = s.timestamp;
  // With verify_flag set, the executable bit recorded is the one found on disk; otherwise it is
  // the job's, which for a manifest file is what the manifest says. Of the scan's other permission
  // bits only read-only is carried over.
  const bool executable = repairer.verify_flag ? (s.permissions & verifier::kPermissionExecutable) != 0 : job.executable;
  row.permissions = (s.permissions & verifier::kPermissionReadOnly) | (executable ? verifier::kPermissionExecutable : 0);
  // A symlink's row keeps the default chunking fields, as its content is the target and not cut
  // data.
  if (row.symlink.empty()) {
    row.chunking_version = job.chunking_version;
    row.min_chunk_size = job.min_chunk_size;
    row.chunk_size = job.chunk_size;
    row.max_chunk_size = job.max_chunk_size;
    row.type = job.file_type;
  }
  return row;
}

boost::asio::awaitable<PatcherResult<void>> delete_relative(const RepairSettings& settings, const std::string& root,
                                                            const std::string& relative,
                                                            const runtime::CancellationToken& token) {
  auto full = install_path(root, relative);
  if (!full) co_return std::unexpected(std::move(full.error()));
  // The local sleeper is used when the settings bring none. It lives in this coroutine's frame, so
  // the deletion has to be awaited here: handing the awaitable back to the caller would leave it
  // with a dangling reference.
  RetrySleeper timer;
  RetrySleeper& sleeper = settings.sleeper ? *settings.sleeper : timer;
  co_return co_await delete_path_with_retry(*settings.file_system, settings.io_retry, *full, token, sleeper);
}

// Records one finished job (its rows, or its removal after a failure).
boost::asio::awaitable<PatcherResult<void>> record_job(const RepairSettings& settings, const PatchRepairer& repairer,
                                                       const database::Transaction& tx, const RepairRechunkJob& job,
                                                       RechunkJobResult& result, const runtime::CancellationToken& token,
                                                       std::unordered_set<std::int64_t>& extra_dirs) {
  // The old chunk rows go first in both outcomes. After a success they would otherwise mix with
  // the new ones where the file's cuts have moved; after a failure they would belong to a file
  // that no longer has a row.
  auto removed = wrap(co_await chunks_db::remove_file_chunks_in_transaction(tx, job.path_id, 0, chunks_db::kWholeFileEnd),
                      fmt::format("Error removing chunks for rechunked file {}", job.path));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // Has to come before the outcome is looked at: once the repair is cancelled, a failed rechunk
  // must not lead to the file being deleted from disk.
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  if (result.outcome) {
    auto written = wrap(co_await files_db::update_file_in_transaction(tx, file_row(job, repairer)),
                        fmt::format("Error recording rechunked file {}", job.path));
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto chunks = wrap(co_await chunks_db::update_file_chunks_in_transaction(tx, *result.outcome),
                       fmt::format("Error recording chunks for rechunked file {}", job.path));
    if (!chunks) co_return std::unexpected(std::move(chunks.error()));
    // Only a stored file keeps its directories. After a failure the ancestors stay in the set, so
    // a directory that was extra can still be removed once the failed file is gone.
    if (job.scanned.parent_id != 0) release_chain(job.scanned.parent_id, repairer.verification.directories, extra_dirs);
    co_return PatcherResult<void>{};
  }
  if (settings.job.event_emitter) {
    settings.job.event_emitter->emit(
        events::event::RechunkFileFailed{job.path, static_cast<std::uint64_t>(job.path_id), job.scanned.size});
  }
  runtime::log::error(kRepairerTarget,
                      fmt::format("Error rechunking {}-byte file {} with ID {}", job.scanned.size, job.path, hex_id(job.path_id)),
                      {runtime::log::field("error", result.outcome.error().debug_string())});
  // A failed rechunk does not end the phase: the file loses its row and is deleted from disk, and
  // the next job follows. Only an error in this cleanup itself is returned.
  auto row = wrap(co_await files_db::remove_file_in_transaction(tx, job.path_id),
                  fmt::format("Error removing rechunked file {} from database", job.path));
  if (!row) co_return std::unexpected(std::move(row.error()));
  runtime::log::info(kRepairerTarget, fmt::format("Deleting file {} that failed rechunking from disk", job.path));
  co_return wrap(co_await delete_relative(settings, repairer.install_root, job.path, token),
                 fmt::format("Error deleting rechunked file {}", job.path));
}

// Rechunks run concurrently on the blocking pool, but their results are recorded one at a time in
// this coroutine, so the transaction and extra_dirs need no lock.
boost::asio::awaitable<PatcherResult<void>> rechunk_phase(const RepairSettings& settings, const PatchRepairer& repairer,
                                                          const database::Transaction& tx,
                                                          const std::vector<RepairRechunkJob>& jobs,
                                                          const runtime::CancellationToken& token,
                                                          std::unordered_set<std::int64_t>& extra_dirs) {
  if (!settings.blocking_pool) co_return std::unexpected(PatcherError::invalid_state("Repair has no blocking pool"));
  auto context = std::make_shared<RechunkContext>();
  context->retry = IoRetryPolicy::from_settings(settings.retry_count, settings.retry_min_delay_seconds,
                                                settings.retry_max_delay_seconds);
  context->install_root = repairer.install_root;
  context->file_system = settings.file_system;
  // A child token lets this phase stop its own jobs without cancelling the caller's token, which
  // the fallback to a full repair still needs.
  context->token = token.child();
  context->event_emitter = settings.job.event_emitter;
  context->job_interface = settings.job.job_interface;
  RechunkJobs set(jobs, context->token, context, settings.rechunk_concurrency, *settings.blocking_pool);
  PatcherResult<void> phase;
  for (;;) {
    // Three states: an error ends the phase, an empty optional means that all jobs are done, and a
    // value is one finished job. It is declared outside the block so that the span covers only the
    // wait.
    PatcherResult<std::optional<RechunkJobResult>> next = std::nullopt;
    {
      runtime::log::Span span(runtime::log::Level::Info, kRepairerTarget, "next");
      next = co_await set.next();
    }
    if (!next) {
      phase = std::unexpected(std::move(next.error()));
      break;
    }
    if (!*next) break;
    // Jobs may finish in any order; the index leads back to the one the result belongs to.
    const auto& job = jobs[(*next)->index];
    runtime::log::Span complete(runtime::log::Level::Info, kRepairerTarget, "Complete file rechunking",
                                {runtime::log::field("category", "cpu"), runtime::log::field("path", job.path)});
    auto recorded = co_await record_job(settings, repairer, tx, job, **next, token, extra_dirs);
    if (!recorded) {
      phase = std::move(recorded);
      break;
    }
  }
  {
    runtime::log::Span span(runtime::log::Level::Info, kRepairerTarget, "cancel_and_drain");
    // Errors above leave the loop with break and not co_return, so that this runs on those paths
    // too. Otherwise jobs could still be reading files while the caller goes on to a purge or a
    // second rebuild.
    co_await set.cancel_and_drain();
  }
  co_return phase;
}

// Works in three steps: extra files, then files missing from disk, then directories. Directories
// come last because they can only be removed once the files in them are gone. A file or database
// error ends the phase, while a directory that cannot be removed is only logged.
boost::asio::awaitable<PatcherResult<void>> deletion_phase(const RepairSettings& settings, const PatchRepairer& repairer,
                                                           const database::Transaction& tx,
                                                           const std::vector<std::int64_t>& removal_list,
                                                           const std::vector<std::int64_t>& extra_directories,
                                                           const runtime::CancellationToken& token) {
  const auto& v = repairer.verification;
  verifier::DirectoryPathMemo memo;
  for (const auto id : removal_list) {
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    const auto* f = find_file(v.files, id);
    const std::string path =
        f ? verifier::scan_file_path(f->parent_id, f->name, v.directories, v.file_strings, v.directory_strings, memo)
                .value_or(std::string())
          : std::string();
    runtime::log::info(kRepairerTarget, fmt::format("Deleting file {} from disk", path));
    // Chunk rows, file row and disk file go in this order. The database changes take effect only
    // with the commit, but a deletion on disk is immediate, so it waits until both database steps
    // have succeeded.
    auto chunks = wrap(co_await chunks_db::remove_file_chunks_in_transaction(tx, id, 0, chunks_db::kWholeFileEnd),
                       fmt::format("Error removing chunks for extra file {}", path));
    if (!chunks) co_return std::unexpected(std::move(chunks.error()));
    auto row = wrap(co_await files_db::remove_file_in_transaction(tx, id),
                    fmt::format("Error removing entry for extra file {}", path));
    if (!row) co_return std::unexpected(std::move(row.error()));
    auto gone = wrap(co_await delete_relative(settings, repairer.install_root, path, token),
                     fmt::format("Error deleting extra file {}", path));
    if (!gone) co_return gone;
    if (settings.job.event_emitter) {
      settings.job.event_emitter->emit(events::event::ExtraFileProcessed{path, static_cast<std::uint64_t>(id)});
    }
  }
  // Directories on disk that held a missing file. Once the file's row is
  // gone nothing names them any more: left behind empty, a later
  // verification would call them extra, and no plan would ever remove them.
  std::unordered_set<std::int64_t> emptied;
  for (const auto id : v.missing_files) {
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    // The stored path must be read before the row is removed below, as the scan has no entry for a
    // missing file to take it from.
    auto stored = wrap(co_await files_db::get_file_in_transaction(tx, id),
                       fmt::format("Error looking up missing file {} in database", hex_id(id)));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (*stored) {
      std::string_view p = (*stored)->path;
      // Climbs from the stored path to the top: for a/b/c.bin it looks at a/b and then at a. It
      // stops at the first directory that was not found on disk or is excluded, and directories
      // above that one are not added either.
      while (auto parent = verifier::path_parent(p)) {
        const auto dir = verifier::stored_path_id(*parent);
        if (!find_scanned_directory(v.directories, dir) || v.excluded_paths.contains(dir)) break;
        emptied.insert(dir);
        p = *parent;
      }
    }
    runtime::log::info(kRepairerTarget, fmt::format("Deleting file {} from database", hex_id(id)));
    auto chunks = wrap(co_await chunks_db::remove_file_chunks_in_transaction(tx, id, 0, chunks_db::kWholeFileEnd),
                       fmt::format("Error removing chunks for missing file {}", hex_id(id)));
    if (!chunks) co_return std::unexpected(std::move(chunks.error()));
    auto row = wrap(co_await files_db::remove_file_in_transaction(tx, id),
                    fmt::format("Error removing missing file {} from database", hex_id(id)));
    if (!row) co_return std::unexpected(std::move(row.error()));
  }
  // Those that still hold a file on disk stay.
  if (!emptied.empty()) {
    // If a/b and a were collected and the scan holds a/x.bin, which is not being removed, then a
    // is released and only a/b remains to be deleted. Files in removal_list do not count, since
    // they were deleted above.
    for (const auto& f : v.files) {
      if (f.parent_id != 0 && !sorted_contains(removal_list, f.path_id)) release_chain(f.parent_id, v.directories, emptied);
    }
  }
  // Added after the release, not before: these ids have already been filtered by classify and
  // record_job. The set also merges a directory found both ways, so it is handled once.
  emptied.insert(extra_directories.begin(), extra_directories.end());
  std::vector<std::string> paths;
  for (const auto id : emptied) {
    paths.push_back(verifier::scan_directory_path(id, v.directories, v.directory_strings, memo).value_or(std::string()));
  }
  // The set yields ids in no fixed order, and a parent tried before its child would be found not
  // empty and left behind.
  sort_paths_for_deletion(paths);
  for (const auto& path : paths) {
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    runtime::log::info(kRepairerTarget, fmt::format("Deleting directory {}", path));
    auto full = install_path(repairer.install_root, path);
    if (!full) {
      runtime::log::warn(kRepairerTarget, "Leaving extra directory in place after cleanup failure",
                         {runtime::log::field("path", path), runtime::log::field("error", full.error().to_string())});
    } else {
      // A directory that is already absent or still holds something is a normal outcome, not an
      // error; something may have been put there since the scan.
      const auto removal = remove_extra_directory(*settings.file_system, *full);
      if (removal.outcome == DirectoryRemoval::Absent) {
        runtime::log::debug(kRepairerTarget, "Skipping extra-directory cleanup because the directory is already absent",
                            {runtime::log::field("path", path)});
      } else if (removal.outcome == DirectoryRemoval::NotEmpty) {
        runtime::log::info(kRepairerTarget, "Skipping extra-directory cleanup because the directory is not empty",
                           {runtime::log::field("path", path)});
      } else if (removal.outcome == DirectoryRemoval::Failed) {
        runtime::log::warn(kRepairerTarget, "Leaving extra directory in place after cleanup failure",
                           {runtime::log::field("path", path), runtime::log::field("error", removal.error)});
      }
    }
    // Sent whatever became of the directory, so progress also advances past those left in place.
    if (settings.job.event_emitter) settings.job.event_emitter->emit(events::event::ExtraDirectoryProcessed{path});
  }
  co_return PatcherResult<void>{};
}

// The number announced before any work starts, on the assumption that each rechunk succeeds. With
// 2 files to remove, extra directories a and a/b, and a job for a file in a/b, both directories
// are released and the result is 2.
std::uint64_t deletion_count(const Classification& c, const verifier::VerificationResult& v) {
  if (c.jobs.empty() || v.directories.empty()) return c.removal_list.size() + c.extra_directories.size();
  std::unordered_set<std::int64_t> left(c.extra_directories.begin(), c.extra_directories.end());
  for (const auto& job : c.jobs) {
    if (job.scanned.parent_id != 0) release_chain(job.scanned.parent_id, v.directories, left);
  }
  return c.removal_list.size() + left.size();
}

// Looks only at the error's own kind and not at a cause inside it.
bool is_bare_cancellation(const PatcherError& e) { return std::holds_alternative<PatcherError::Cancelled>(e.value()); }

// The version error has no kind of its own, so it is told from other invalid data by the start of
// the message that classify writes.
bool is_unsupported_version(const PatcherError& e) {
  const auto* data = std::get_if<PatcherError::InvalidData>(&e.value());
  return data && data->message.starts_with("Invalid chunking version");
}

}  // namespace

// One pass over the verification's findings. An error after the transaction has begun leaves
// before the commit, but files already deleted from disk are not restored.
boost::asio::awaitable<PatcherResult<void>> PatchRepairer::RebuildDatabase(const RepairSettings& settings,
                                                                           PatchRepairer& repairer,
                                                                           runtime::CancellationToken token) {
  runtime::log::Span span(runtime::log::Level::Info, kRepairerTarget, "PatchRepairer::RebuildDatabase",
                          {runtime::log::field("category", "cpu")});
  if (!repairer.manifest) co_return std::unexpected(repairer_error(repairer_error::ManifestNull{}));
  if (!repairer.database) co_return std::unexpected(repairer_error(repairer_error::DatabaseNull{}));
  auto classified = classify(repairer);
  if (!classified) co_return std::unexpected(std::move(classified.error()));
  auto& c = *classified;
  const auto& v = repairer.verification;
  // Missing files are tested separately because classify does not list them. With nothing to do,
  // no progress is reported and no transaction is opened.
  if (v.missing_files.empty() && c.jobs.empty() && c.removal_list.empty() && c.extra_directories.empty()) {
    co_return PatcherResult<void>{};
  }
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  // Both the pointer and the function it holds may be empty. Symlinked directories count as jobs
  // but add no bytes: sizes 100 and 50 plus one such link are reported as 150 bytes and 3 files.
  if (repairer.begin_repair_progress && *repairer.begin_repair_progress) {
    std::uint64_t bytes = 0;
    for (const auto& job : c.jobs) {
      if (!job.is_symlink_directory) bytes += job.scanned.size;
    }
    (*repairer.begin_repair_progress)(bytes, c.jobs.size(), deletion_count(c, v));
  }
  auto tx = co_await repairer.database->BeginTransaction();
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  std::unordered_set<std::int64_t> extra_dirs(c.extra_directories.begin(), c.extra_directories.end());
  auto rechunked = co_await rechunk_phase(settings, repairer, *tx, c.jobs, token, extra_dirs);
  if (!rechunked) co_return std::unexpected(PatcherError::with_context("Error rechunking files", std::move(rechunked.error())));
  // record_job has taken the directories of stored files out of the set. Without copying the
  // result back, deletion_phase would work from the list made before any file was rechunked.
  c.extra_directories = sorted_ids(extra_dirs);

  auto deleted = co_await deletion_phase(settings, repairer, *tx, c.removal_list, c.extra_directories, token);
  if (!deleted) co_return std::unexpected(PatcherError::with_context("Error deleting files", std::move(deleted.error())));

  auto committed = co_await database::transaction::commit(std::move(*tx));
  if (!committed) {
    co_return std::unexpected(PatcherError::with_context("Error committing database transaction", std::move(committed.error())));
  }
  co_return PatcherResult<void>{};
}

// Repeats the purge after any error except cancellation until the delays run out, then returns the
// last error. If the policy yields 3 delays, the purge is tried at most 4 times. The token is
// checked before each try.
boost::asio::awaitable<PatcherResult<void>> PatchRepairer::purge_database(database::PatchDatabase& database,
                                                                          const RepairSettings& settings,
                                                                          runtime::CancellationToken token) {
  RetryDelays delays(settings.io_retry);
  RetrySleeper timer;
  RetrySleeper& sleeper = settings.sleeper ? *settings.sleeper : timer;
  for (;;) {
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    PatcherResult<void> purged;
    {
      runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::database::maintenance", "PatchDatabase::Purge");
      purged = co_await database::PatchDatabase::Purge(database, settings.database_setting);
    }
    if (purged) co_return purged;
    if (is_bare_cancellation(purged.error())) co_return purged;
    auto delay = delays.next();
    if (!delay) co_return purged;
    co_await sleeper.sleep(*delay);
  }
}

namespace {

// Sole ownership: only strong holders can be counted through a shared handle.
bool uniquely_owned(const std::shared_ptr<database::PatchDatabase>& database) { return database.use_count() == 1; }

boost::asio::awaitable<PatcherResult<void>> purge_and_rebuild(PatchRepairer& repairer, const RepairSettings& settings,
                                                              const runtime::CancellationToken& token) {
  // Checked before anything is purged: another holder of the handle could be using the database
  // while its content is thrown away.
  if (!uniquely_owned(repairer.database)) {
    co_return std::unexpected(PatcherError::invalid_state(std::string(kUniqueOwnership)));
  }
  auto purged = co_await PatchRepairer::purge_database(*repairer.database, settings, token);
  if (!purged) co_return std::unexpected(repairer_error(repairer_error::PurgeFailed{Box<PatcherError>(std::move(purged.error()))}));
  if (settings.job.event_emitter) events::emit_text_event(*settings.job.event_emitter, repairer.database->path().string());
  // The purge leaves no rows to rely on, so consistent files have to be rechunked too; without the
  // flag classify would pass over them and they would stay unrecorded. The flag remains set on the
  // caller's repairer.
  repairer.full_repair = true;
  auto rebuilt = co_await PatchRepairer::RebuildDatabase(settings, repairer, token);
  if (!rebuilt) {
    co_return std::unexpected(repairer_error(repairer_error::RebuildFailed{Box<PatcherError>(std::move(rebuilt.error()))}));
  }
  co_return PatcherResult<void>{};
}

}  // namespace

// The entry point. A full repair goes straight to the purge; otherwise the partial rebuild is
// tried first, and most of its failures lead to a full one within the same call.
boost::asio::awaitable<PatcherResult<void>> PatchRepairer::Repair(PatchRepairer& repairer, const RepairSettings& settings,
                                                                  runtime::CancellationToken token) {
  runtime::log::Span span(runtime::log::Level::Info, kRepairerTarget, "PatchRepairer::Repair",
                          {runtime::log::field("category", "cpu"), runtime::log::field("install_root", repairer.install_root),
                           runtime::log::field("full_repair", repairer.full_repair),
                           runtime::log::field("verify_flag", repairer.verify_flag)});
  if (!repairer.database) co_return std::unexpected(repairer_error(repairer_error::DatabaseNull{}));
  if (!repairer.manifest) co_return std::unexpected(repairer_error(repairer_error::ManifestNull{}));
  if (repairer.full_repair) co_return co_await purge_and_rebuild(repairer, settings, token);
  auto rebuilt = co_await RebuildDatabase(settings, repairer, token);
  if (rebuilt) co_return rebuilt;
  // These two do not fall back. A cancelled repair must not start more work, and an unsupported
  // version would stop the full rebuild in the same way, only after the database had been purged.
  if (is_bare_cancellation(rebuilt.error()) || is_unsupported_version(rebuilt.error())) {
    co_return std::unexpected(repairer_error(repairer_error::RebuildFailed{Box<PatcherError>(std::move(rebuilt.error()))}));
  }
  // Logged here because the fallback returns only its own result, and the reason for the purge
  // would otherwise be lost.
  runtime::log::error(kRepairerTarget, "Error rebuilding patch database",
                      {runtime::log::field("error", rebuilt.error().debug_string())});
  co_return co_await purge_and_rebuild(repairer, settings, token);
}

}  // namespace patcher::patch::repairer
