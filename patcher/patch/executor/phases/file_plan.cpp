#include <algorithm>
#include <cstdint>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "patcher/patch/executor/phases/install_io.hpp"
#include "patcher/patch/executor/phases/retry_step.hpp"
#include "patcher/patch/executor/phases/write_phase.hpp"
#include "patcher/patch/executor/pipeline/file_watchdog.hpp"
#include "patcher/patch/executor/settings/executor_settings.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::phases {
namespace {

using boost::asio::awaitable;

enum ApplyStage : std::uint8_t {
  kStart = 0, kOpenTarget = 1, kSetLen = 2, kSlice = 3, kCacheExisting = 4, kRemoveDbChunks = 5,
  kPermissions = 9, kTimestamp = 10, kProgress = 11, kComplete = 12,
};

struct OpenedTarget {
  std::unique_ptr<platform::File> file;
  std::uint64_t length = 0;  // before any extension
  platform::IoResult<void> extended;
};

// The mode, the time and the status read after them: the status is what
// the write phase's stats step records (taken here, it saves a round trip).
struct Finish {
  platform::IoResult<void> mode;
  platform::IoResult<void> time;
  std::optional<platform::EntryStatus> status;
};

// The mode bits set (unless `skip` and they are right already), then the
// time when the manifest gives one, then the status when asked for.
Finish finish_file(platform::FileSystem& fs, const std::filesystem::path& p, bool exec, bool ro, bool skip,
                   std::uint64_t ns, bool want_status) {
  Finish out{{}, {}, std::nullopt};
  out.mode = [&]() -> platform::IoResult<void> {
    auto status = fs.symlink_status(p);
    if (!status) return std::unexpected(std::move(status.error()));
    const auto mode = target_mode(status->mode, exec, ro);
    if (skip && mode == status->mode) return {};
    return fs.set_mode(p, mode);
  }();
  if (!out.mode) return out;
  if (ns != 0) {
    out.time = fs.set_modified_time(p, std::int64_t(std::min<std::uint64_t>(ns, INT64_MAX)));
    if (!out.time) return out;
  }
  if (want_status) {
    if (auto status = fs.symlink_status(p); status) out.status = *status;
  }
  return out;
}

// Size and time of a file's row as the file's status gives them.
void record_status(database::FileRow& row, const platform::EntryStatus& status) {
  row.size = std::int64_t(std::min<std::uint64_t>(status.size, INT64_MAX));
  if (status.modified_ns >= 0) row.timestamp = status.modified_ns / 100 + kFileTimeOf1970;
}

// What the database's thread did inside the write of a file's only slice:
// the finishing step (unless the execution was cancelled by then), and
// whether the row was written as the file ends (only when that step
// succeeded and read the status).
struct Chained {
  std::optional<Finish> finish;
  bool recorded = false;
};

// One attempt: a link where the file belongs is removed (the link itself,
// never its target), a read-only file is made writable, then the file is
// opened or created without truncation and without following a link.
platform::IoResult<OpenedTarget> open_target_once(platform::FileSystem& fs, const std::filesystem::path& path) {
  // One status serves both checks (as make_writable would read it).
  if (auto status = fs.symlink_status(path); status) {
    if (status->kind == platform::EntryKind::Symlink) {
      if (auto removed = fs.remove_file(path); !removed) return std::unexpected(std::move(removed.error()));
    } else if (status->kind == platform::EntryKind::File && status->read_only()) {
      if (auto made = fs.set_mode(path, status->mode | 0200); !made) return std::unexpected(std::move(made.error()));
    }
  } else if (status.error().kind != runtime::IoErrorKind::NotFound) {
    return std::unexpected(std::move(status.error()));
  }
  auto file = fs.open(path, platform::OpenMode::CreateOrOpen);
  if (!file) return std::unexpected(std::move(file.error()));
  auto length = (*file)->len();
  if (!length) return std::unexpected(std::move(length.error()));
  return OpenedTarget{std::move(*file), *length, {}};
}

}  // namespace

void FileRowFields::apply_to(database::FileRow& row) const {
  row.path = path;
  row.path_id = path_id;
  row.chunking_version = chunking_version;
  row.min_chunk_size = min_chunk_size;
  row.chunk_size = chunk_size;
  row.max_chunk_size = max_chunk_size;
  row.type = type;
}

std::uint32_t target_mode(std::uint32_t current, bool executable, bool read_only) {
  std::uint32_t mode = current & 07777;
  if (read_only) {
    mode &= ~std::uint32_t(0222);
  } else {
    mode |= 0200;
  }
  if (executable) {
    mode |= (mode & 0444) >> 2;
  } else {
    mode &= ~std::uint32_t(0111);
  }
  return mode;
}

awaitable<PatcherResult<void>> apply_file_plan_and_update_database(const PhaseContext& context, std::string path,
                                                                   database::FileRow& row,
                                                                   std::uint64_t file_plan_index,
                                                                   ApplyExtras* extras) {
  auto watchdog = FileWatchdog::start(co_await boost::asio::this_coro::executor, "apply_file_plan", path, row.path_id,
                                      settings::apply_watchdog_ms(), apply_file_plan_stage_name);
  auto stage = [&](std::uint8_t s) {
    if (watchdog) watchdog->mark_stage(s);
  };
  stage(kStart);

  const auto& plan = *context.plan;
  if (file_plan_index >= plan.file_plans.size()) {
    co_return std::unexpected(PatcherError::invalid_state(
        fmt::format("File plan index out of bounds for apply_file_plan_and_update_database: {}", file_plan_index)));
  }
  const auto& file_plan = plan.file_plans[file_plan_index];
  const auto* files = context.manifest->files();
  if (!files) {
    co_return std::unexpected(
        PatcherError::invalid_state("Manifest files table missing for apply_file_plan_and_update_database"));
  }
  if (file_plan.manifest_file_index >= files->size()) {
    co_return std::unexpected(PatcherError::invalid_state(
        fmt::format("Manifest file index out of bounds for apply_file_plan_and_update_database: {} (len={})",
                    file_plan.manifest_file_index, files->size())));
  }
  const File& target = (*files)[file_plan.manifest_file_index];
  const std::uint64_t target_size = target.size;
  const std::int64_t desired_permissions = (target.executable != 0 ? 1 : 0) | (target.read_only != 0 ? 2 : 0);

  // The path's check (a status per directory on the way), the directory
  // (when asked and missing), the open and the extension of a shorter file are one
  // blocking job: each is a few system calls, and a hop to the pool and back
  // per step cost more than the steps. Extending before the row is written
  // changes nothing the row records (the length found), and a file left
  // longer by a stop is handled like one found longer. A refused path is no
  // failure of the attempt (it is not retried): it comes back in `refused`.
  const bool make_directory = extras != nullptr && extras->make_directory;
  bool directory_failed = false;
  std::optional<std::filesystem::path> full;
  std::optional<runtime::IoError> refused;
  auto opened = co_await with_retry(context, RetryOn::Io, [&] {
    return blocking_io(context, "File open",
                       [fs = context.file_system, root = context.install_root, &path, &full, &refused, target_size,
                        make_directory, &directory_failed,
                        dir = std::string(make_directory ? parent_of(path) : std::string_view{})]()
                           -> platform::IoResult<OpenedTarget> {
                         directory_failed = false;
                         bool directories_found = false;
                         auto resolved = resolve_beneath(*fs, root, path, &directories_found);
                         if (!resolved) {
                           refused = std::move(resolved.error());
                           return OpenedTarget{};
                         }
                         full = std::move(*resolved);
                         const auto& p = *full;
                         // The check just found every directory on the
                         // way (and with it the root): nothing to make.
                         if (make_directory && !directories_found) {
                           if (auto made = create_directories_beneath(*fs, root, dir); !made) {
                             directory_failed = true;
                             return std::unexpected(std::move(made.error()));
                           }
                         }
                         auto target = open_target_once(*fs, p);
                         if (target && target->length < target_size) target->extended = target->file->set_len(target_size);
                         return target;
                       });
  });
  if (!opened) {
    if (directory_failed) {
      extras->directory_failed = true;
      co_return std::unexpected(std::move(opened.error()).context("Error creating target directory"));
    }
    // An attempt that never ran (a cancellation) checked no path.
    if (!full) {
      auto joined = manifest_paths::join_install_path(context.install_root, path);
      full = joined ? *joined : context.install_root / path;
    }
    co_return std::unexpected(
        access_diagnostics(context, WindowsFileAccessOperation::OpenTargetFile, *full, std::move(opened.error()))
            .context(fmt::format("Error opening target file: {}", full->string())));
  }
  if (refused) {
    co_return std::unexpected(PatcherError(PatcherError::PathConflict{refused->to_string()})
                                  .context(fmt::format("Error opening target file: {}", path)));
  }
  if (extras) extras->full_path = *full;
  auto file = std::make_shared<ExecutorFile>(std::move(opened->file));
  // The length on disk decides extension and truncation: a file the
  // database did not know (or knew shorter) is cut to its target too.
  row.size = std::int64_t(std::min<std::uint64_t>(opened->length, INT64_MAX));
  stage(kOpenTarget);

  const std::uint64_t slice_end = std::uint64_t(file_plan.slice_start) + file_plan.slice_count;
  if (slice_end > plan.slice_plans.size()) {
    co_return std::unexpected(PatcherError::invalid_state(
        fmt::format("Slice range out of bounds for file plan {} (start={}, count={}, len={})", file_plan_index,
                    file_plan.slice_start, file_plan.slice_count, plan.slice_plans.size())));
  }
  // The row, brought up to this plan, is in the database before any of the
  // file's chunk rows; with slices to write, it goes in the same write as
  // the first slice's chunk rows (ahead of them) instead of a write of its
  // own. Until then the database still holds the row as it was, which
  // describes no more than the file on disk does either way.
  const bool row_with_slice = extras != nullptr && extras->look_up != nullptr && file_plan.slice_count != 0;
  auto prepare_row = [fields = extras != nullptr && extras->look_up != nullptr ? *extras->look_up : FileRowFields{},
                      length = row.size](database::FileRow& r) {
    fields.apply_to(r);
    r.size = length;
    r.permissions &= ~std::int64_t(2);
  };

  if (row_with_slice) {
    // Written with the first slice.
  } else if (extras && extras->look_up) {
    // The row the database holds, brought up to this plan and written back.
    auto recorded = co_await context.database->LookUpAndUpdateFile(extras->look_up->path_id, prepare_row);
    if (!recorded) {
      extras->lookup_failed = recorded.error().lookup;
      co_return std::unexpected(std::move(recorded.error().error)
                                    .context(recorded.error().lookup ? "Error looking up source file"
                                                                     : "Error adding file to database"));
    }
    row = std::move(*recorded);
    extras->row_ready = true;
  } else {
    if (extras) extras->row_ready = true;
    row.permissions &= ~std::int64_t(2);
    if (auto added = co_await context.database->UpdateFile(row); !added) {
      co_return std::unexpected(std::move(added.error()).context("Error adding file to database"));
    }
  }

  auto set_len = [&](std::uint64_t len) {
    return blocking_io(context, "File set length", [file, len] { return file->set_len(len); });
  };
  if (std::uint64_t(row.size) < target_size) {
    if (!opened->extended) {
      co_return std::unexpected(PatcherError::io(std::move(opened->extended.error()))
                                    .context(fmt::format("Error extending file to {} bytes", target_size)));
    }
    row.size = std::int64_t(target_size);
  }
  stage(kSetLen);

  // A file of one slice, written and not cut, is finished on the database's
  // thread inside that slice's write: once its bytes are on disk, mode and
  // time are set and the status read there, and the row goes in as the file
  // ends, with its chunk rows, in one transaction. The row still never
  // describes more than the disk holds (everything it records was done
  // before it is written), and the job waits for one commit instead of two.
  std::shared_ptr<Chained> chained;
  if (row_with_slice && file_plan.slice_count == 1 && opened->length <= target_size) chained = std::make_shared<Chained>();
  for (std::uint64_t i = file_plan.slice_start; i < slice_end; ++i) {
    if (context.token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    const auto& slice = plan.slice_plans[i];
    std::optional<SliceRowRecord> record;
    if (row_with_slice && i == file_plan.slice_start) {
      record.emplace();
      record->prepare = prepare_row;
    }
    if (record && chained) {
      // The finishing steps run after the prepared row's own changes.
      record->prepare = [prepare = prepare_row, chained, fs = context.file_system, p = *full,
                         exec = target.executable != 0, ro = target.read_only != 0, ns = target.timestamp,
                         desired_permissions, token = context.token](database::FileRow& r) mutable {
        prepare(r);
        if (token.is_cancelled()) return;
        chained->finish = finish_file(*fs, p, exec, ro, desired_permissions == r.permissions, ns, true);
        const auto& f = *chained->finish;
        if (!f.mode || !f.time || !f.status) return;  // the row goes in as prepared
        r.permissions = desired_permissions;
        record_status(r, *f.status);
        chained->recorded = true;
      };
    }
    auto written =
        co_await context.slices->execute_slice(context, path, file_plan, slice, file, record ? &*record : nullptr);
    if (record && record->then_failed) {
      extras->row_ready = true;
      extras->recording_failed = std::move(*record->then_failed);
    }
    if (chained && chained->recorded && record->written) {
      row = std::move(*record->written);  // as the file ends
      extras->row_ready = true;
      extras->recorded = true;
    } else if (record && record->written) {
      // The size found stays, or the target size once the file was extended.
      const auto size = row.size;
      row = std::move(*record->written);
      row.size = size;
      extras->row_ready = true;
    }
    if (!written) {
      if (record && record->lookup_failed) extras->lookup_failed = true;
      const std::uint64_t end = slice.offset > UINT64_MAX - slice.length ? UINT64_MAX : slice.offset + slice.length;
      co_return std::unexpected(
          std::move(written.error()).context(fmt::format("Error processing slice {}-{}", slice.offset, end)));
    }
    stage(kSlice);
  }

  if (target_size < std::uint64_t(row.size)) {
    // `row` is what the database holds of the file by now.
    RecordedFile recorded{&row, std::nullopt};
    auto cached = co_await context.slices->cache_existing_chunks(context, file, file_plan.path_id, file_plan.chunk_ref_start,
                                                                 file_plan.chunk_ref_count, target_size,
                                                                 std::uint64_t(row.size), &recorded);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    stage(kCacheExisting);
    auto removed = co_await context.database->RemoveFileChunks(planner::to_signed(file_plan.path_id),
                                                               std::int64_t(target_size), INT64_MAX);
    if (!removed) {
      co_return std::unexpected(std::move(removed.error()).context("Error removing truncated chunks from database"));
    }
    stage(kRemoveDbChunks);
    if (auto cut = co_await set_len(target_size); !cut) {
      co_return std::unexpected(std::move(cut.error()).context(fmt::format("Error truncating file to {} bytes", target_size)));
    }
    row.size = std::int64_t(target_size);
  }

  // Mode, time and the final status in one blocking task, unless the
  // database's thread ran it in the only slice's write.
  PatcherResult<Finish> finished = std::unexpected(PatcherError::cancelled());
  if (chained && chained->finish) {
    finished = std::move(*chained->finish);
  } else {
    finished = co_await blocking_io(
        context, "File permissions",
        [fs = context.file_system, p = *full, exec = target.executable != 0, ro = target.read_only != 0,
         skip = desired_permissions == row.permissions, ns = target.timestamp,
         want_status = extras != nullptr]() -> platform::IoResult<Finish> {
          return finish_file(*fs, p, exec, ro, skip, ns, want_status);
        });
  }
  if (!finished) co_return std::unexpected(std::move(finished.error()).context("Error setting file permissions"));
  if (!finished->mode) {
    co_return std::unexpected(PatcherError::io(std::move(finished->mode.error())).context("Error setting file permissions"));
  }
  row.permissions = desired_permissions;
  stage(kPermissions);
  if (!finished->time) {
    co_return std::unexpected(PatcherError::io(std::move(finished->time.error())).context("Error setting file timestamp"));
  }
  stage(kTimestamp);
  if (extras) extras->final_status = finished->status;

  context.completed.insert(file_plan.path_id);
  stage(kProgress);
  stage(kComplete);
  co_return PatcherResult<void>{};
}

awaitable<PatcherResult<void>> update_file_stats(const PhaseContext& context, std::filesystem::path full_path,
                                                 database::FileRow& row, bool return_failures,
                                                 std::optional<platform::EntryStatus> known) {
  auto fail = [&](PatcherError error) -> PatcherResult<void> {
    if (return_failures) return std::unexpected(std::move(error));
    auto logged = std::move(error).context(fmt::format("Error processing file {}", row.path));
    runtime::log::error(kFileTarget, logged.to_string());
    return {};
  };
  PatcherResult<platform::EntryStatus> status = std::unexpected(PatcherError::cancelled());
  if (known) {
    status = *known;
  } else {
    status = co_await blocking_io(context, "File stats",
                                  [fs = context.file_system, full_path] { return fs->symlink_status(full_path); });
  }
  if (!status) co_return fail(std::move(status.error()).context("Error getting file stats"));
  record_status(row, *status);
  if (auto updated = co_await context.database->UpdateFile(row); !updated) {
    co_return fail(std::move(updated.error()).context("Error updating file in database"));
  }
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor::phases
