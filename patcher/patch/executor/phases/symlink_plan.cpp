#include <cstdint>
#include <filesystem>
#include <optional>

#include "patcher/patch/executor/phases/install_io.hpp"
#include "patcher/patch/executor/phases/retry_step.hpp"
#include "patcher/patch/executor/phases/write_phase.hpp"
#include "patcher/patch/executor/errors/executor_error.hpp"
#include "patcher/patch/executor/pipeline/symlink_target.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/release_records.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor::phases {
namespace {

using boost::asio::awaitable;
using Kind = PatchExecutorError::Kind;

PatcherError executor_context(Kind kind, PatcherError inner) {
  return executor_error(PatchExecutorError::of(kind), std::move(inner));
}

// Whatever is at the link's path goes: a file or a link (never its target)
// is unlinked, an empty directory removed; a directory with content stays
// and fails the attempt.
platform::IoResult<void> clear_link_path(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto status = fs.symlink_status(path);
  if (!status) {
    if (status.error().kind == runtime::IoErrorKind::NotFound) return {};
    return std::unexpected(std::move(status.error()));
  }
  auto removed = status->kind == platform::EntryKind::Directory ? fs.remove_directory(path) : fs.remove_file(path);
  if (!removed && removed.error().kind == runtime::IoErrorKind::NotFound) return {};
  return removed;
}

// The refusal, if the link's target leaves the root once the links on disk
// are followed; the link's own path counts as holding its new target.
platform::IoResult<std::optional<PatcherError>> check_chain_on_disk(platform::FileSystem& fs,
                                                                    const std::filesystem::path& root,
                                                                    const std::string& path, const std::string& target) {
  std::optional<runtime::IoError> failed;
  const release_records::LinkLookup on_disk = [&](std::string_view at) -> std::optional<std::string> {
    if (at == path) return target;
    const auto full = root / std::filesystem::path(std::string(at));
    // What cannot be looked at is no link on the way; a link that cannot be
    // read fails the check.
    auto status = fs.symlink_status(full);
    if (!status || status->kind != platform::EntryKind::Symlink) return std::nullopt;
    auto text = fs.read_link(full);
    if (!text) {
      if (!failed) failed = std::move(text.error());
      return std::nullopt;
    }
    return std::move(*text);
  };
  auto checked = release_records::check_link_chain(path, target, on_disk);
  if (failed) return std::unexpected(std::move(*failed));
  if (!checked) return std::optional<PatcherError>(std::move(checked.error()));
  return std::optional<PatcherError>();
}

}  // namespace

awaitable<PatcherResult<void>> execute_symlink_plan(const PhaseContext& context, std::string path,
                                                    std::uint64_t file_plan_index) {
  const auto& plan = *context.plan;
  if (file_plan_index >= plan.file_plans.size()) {
    co_return std::unexpected(PatcherError::invalid_state(
        fmt::format("File plan index out of bounds for executor execute_symlink_plan: {}", file_plan_index)));
  }
  const auto& file_plan = plan.file_plans[file_plan_index];
  const auto* files = context.manifest->files();
  if (!files) {
    co_return std::unexpected(PatcherError::invalid_state("Manifest files table missing for executor execute_symlink_plan"));
  }
  if (file_plan.manifest_file_index >= files->size()) {
    co_return std::unexpected(PatcherError::invalid_state(
        fmt::format("Manifest file index out of bounds for executor execute_symlink_plan: {} (len={})",
                    file_plan.manifest_file_index, files->size())));
  }
  const File& file = (*files)[file_plan.manifest_file_index];
  if (!file.is_symlink()) {
    co_return std::unexpected(
        PatcherError::invalid_state(fmt::format("Symlink target missing for executor execute_symlink_plan: {}", path)));
  }
  const std::string& target = *file.symlink_target;
  context.emit(events::event::FileStarted{path, file_plan.path_id, file.size, std::uint8_t(file.is_symlink_directory != 0)});

  // A link made here must not lead out of the install: an absolute target,
  // or one that climbs above the root, is refused before anything changes.
  if (auto checked = manifest_paths::check_symlink_target(path, target); !checked) {
    co_return std::unexpected(std::move(checked.error()).context(fmt::format("Refusing symbolic link {}", path)));
  }
  // Nor through the links already below the root: the release's own chains
  // were checked when its manifest was loaded, but a link left on disk (by
  // an older release, or planted) can carry a target that is safe alone
  // out of the root.
  auto chained = co_await blocking_io(context, "Symlink chain check",
                                     [&fs = *context.file_system, root = context.install_root, path, target] {
                                       return check_chain_on_disk(fs, root, path, target);
                                     });
  if (!chained) co_return std::unexpected(std::move(chained.error()).context(fmt::format("Refusing symbolic link {}", path)));
  if (*chained) co_return std::unexpected(std::move(**chained).context(fmt::format("Refusing symbolic link {}", path)));
  const bool directory_link = is_symlink_target_directory(context.manifest->manifest().directories, path, target);
  runtime::log::debug(kSymlinkTarget,
                      fmt::format("Creating {}symlink {} -> {}", directory_link ? "directory " : "", path, target));

  auto full = full_path(context, path);
  if (!full) co_return std::unexpected(executor_context(Kind::CreateFileDirectory, std::move(full.error())));
  auto directory = co_await with_retry(context, RetryOn::Any, [&] {
    return blocking_io(context, "Directory create",
                       [fs = context.file_system, root = context.install_root, dir = std::string(parent_of(path))] {
                         return create_directories_beneath(*fs, root, dir);
                       });
  });
  if (!directory) co_return std::unexpected(executor_context(Kind::CreateFileDirectory, std::move(directory.error())));

  auto cleared = co_await with_retry(context, RetryOn::Any, [&] {
    return blocking_io(context, "Symlink clear", [fs = context.file_system, p = *full] { return clear_link_path(*fs, p); });
  });
  if (!cleared) co_return std::unexpected(executor_context(Kind::DeleteExistingFile, std::move(cleared.error())));

  // On this platform a link has no directory or file kind; the decision
  // above only matters where it has.
  auto created = co_await with_retry(context, RetryOn::Io, [&] {
    return blocking_io(context, "Symlink creation",
                       [fs = context.file_system, p = *full, target] { return fs->create_symlink(target, p); });
  });
  if (!created) co_return std::unexpected(std::move(created.error()));

  if (file.timestamp != 0) {
    auto timed = co_await with_retry(context, RetryOn::Io, [&] {
      return blocking_io(context, "Symlink timestamp", [fs = context.file_system, p = *full, ns = file.timestamp] {
        return fs->set_modified_time(p, std::int64_t(std::min<std::uint64_t>(ns, INT64_MAX)));
      });
    });
    if (!timed) co_return std::unexpected(executor_context(Kind::SetSymlinkTimestamp, std::move(timed.error())));
  }

  auto status = co_await with_retry(context, RetryOn::Io, [&] {
    return blocking_io(context, "Symlink metadata", [fs = context.file_system, p = *full] { return fs->symlink_status(p); });
  });
  if (!status) co_return std::unexpected(executor_context(Kind::GetSymlinkTimestamp, std::move(status.error())));
  if (status->modified_ns < 0) {
    co_return std::unexpected(executor_context(Kind::GetSymlinkTimestamp,
                                               PatcherError::invalid_state("Error converting symlink timestamp")));
  }

  database::FileRow row;
  row.path = path;
  row.symlink = target;
  row.path_id = planner::to_signed(file_plan.path_id);
  row.timestamp = status->modified_ns / 100 + kFileTimeOf1970;
  if (auto added = co_await context.database->UpdateFile(row); !added) {
    co_return std::unexpected(executor_context(Kind::AddFileToDatabase, std::move(added.error())));
  }
  context.emit(events::event::FileCompleted{path, file_plan.path_id});
  context.completed.insert(file_plan.path_id);
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor::phases
