#include <cstdint>
#include <memory>

#include "patcher/patch/executor/phases/install_io.hpp"
#include "patcher/patch/executor/phases/remove_phase.hpp"
#include "patcher/patch/executor/phases/retry_step.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::phases {
namespace {

using boost::asio::awaitable;

// Null when the file is not there: not retried, nothing to read.
awaitable<PatcherResult<std::shared_ptr<ExecutorFile>>> open_for_read(const PhaseContext& context,
                                                                      const std::filesystem::path& path) {
  auto opened = co_await with_retry(context, RetryOn::Io, [&] {
    return blocking_io(context, "File open",
                       [fs = context.file_system, path]() -> platform::IoResult<std::unique_ptr<platform::File>> {
                         auto file = fs->open(path, platform::OpenMode::Read);
                         if (!file && file.error().kind == runtime::IoErrorKind::NotFound) return nullptr;
                         return file;
                       });
  });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (!*opened) co_return std::shared_ptr<ExecutorFile>{};
  co_return std::make_shared<ExecutorFile>(std::move(*opened));
}

}  // namespace

awaitable<PatcherResult<void>> execute_deleted_file_plan(const PhaseContext& context, database::FileRow row,
                                                         planner::RemovePlan remove,
                                                         std::optional<std::vector<database::ChunkRow>> chunks) {
  runtime::log::debug(kDeleteTarget, fmt::format("Deleting file {}", row.path));
  auto path = full_path(context, row.path);
  if (!path) co_return std::unexpected(std::move(path.error()).context("Error removing file from disk"));

  if (remove.chunk_ref_count != 0) {
    auto file = co_await open_for_read(context, *path);
    if (!file) co_return std::unexpected(std::move(file.error()).context("Error opening file"));
    if (*file) {
      RecordedFile recorded{&row, std::move(chunks)};
      auto cached = co_await context.slices->cache_existing_chunks(context, *file, remove.target, remove.chunk_ref_start,
                                                                   remove.chunk_ref_count, 0, std::uint64_t(row.size),
                                                                   &recorded);
      file->reset();
      if (!cached) co_return std::unexpected(std::move(cached.error()));
    } else {
      // An earlier run deleted the file and ended before its rows went (a
      // crash: a cancellation lets a started deletion be recorded). The rows
      // go now, or every later update would fail here; whatever this plan
      // meant to take from the file fails this run, and the next plan
      // downloads it.
      runtime::log::warn(kDeleteTarget, fmt::format("File {} to delete is already gone", row.path));
    }
  }

  // A deletion that has started is recorded below even when the execution is
  // cancelled meanwhile: a file gone with its rows left would be planned as a
  // source of chunks the next run cannot read. The retries check the token
  // before every attempt.
  auto deleted = co_await with_retry(context, RetryOn::Io, [&] {
    return completing_io(context, "File delete", [fs = context.file_system, p = *path]() -> platform::IoResult<void> {
      // A read-only entry is made writable first: the executor sets that
      // state itself, and a platform that refuses to delete it would fail
      // every later update of the file.
      if (auto writable = make_writable(*fs, p); !writable) return writable;
      auto removed = fs->remove_file(p);
      if (!removed && removed.error().kind == runtime::IoErrorKind::NotFound) return {};
      return removed;
    });
  });
  if (!deleted) {
    co_return std::unexpected(access_diagnostics(context, WindowsFileAccessOperation::DeleteFile, *path,
                                                 std::move(deleted.error()))
                                  .context("Error removing file from disk"));
  }

  // The chunk rows and then the file row, in one transaction.
  if (auto removed = co_await context.database->RemoveFileAndChunks(planner::to_signed(remove.target)); !removed) {
    co_return std::unexpected(std::move(removed.error().error)
                                  .context(removed.error().chunks ? "Error removing file chunks from database"
                                                                  : "Error removing file from database"));
  }
  context.emit(events::event::DeletedFileRemoved{row.path, remove.target});
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor::phases
