/*
 * Runs a migration as a state machine whose stage is kept in the journal. begin settles any
 * earlier transaction, records the current state at backing_up, copies the binaries and then marks
 * the journal prepared. commit moves it to committed and deletes the older files, while rollback
 * passes the stage it finds to restore_from_journal. The stage sets the direction: prepared is
 * undone from the backups, committed is only carried forward, and the other two need just the
 * folder removed. Every path that ends a transaction removes the recovery folder last, so an
 * interrupted run leaves a journal to continue from.
 */
#include "stepwell/engine/transaction.hpp"

#include "stepwell/engine/failure.hpp"

#include "stepwell/engine/recovery.hpp"
#include "stepwell/engine/registration.hpp"
#include "stepwell/windows/files.hpp"
#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/process.hpp"

#include <algorithm>

namespace stepwell {

namespace {

namespace w = windows;


// Only these exact names are deleted, and other files beside them stay. The array size must match
// the list: a spare element would be an empty name, which resolve_installer_path refuses, and the
// clean-up would fail.
constexpr std::array<std::string_view, 24> kOwnedFiles = {
    "chrome_100_percent.pak", "chrome_200_percent.pak", "d3dcompiler_47.dll", "dxcompiler.dll", "dxil.dll",
    "ffmpeg.dll", "icudtl.dat", "libEGL.dll", "libGLESv2.dll", "resources.pak", "snapshot_blob.bin",
    "v8_context_snapshot.bin", "vk_swiftshader.dll", "vk_swiftshader_icd.json", "vulkan-1.dll",
    "LICENSE.electron.txt", "LICENSES.chromium.html", "resources/app.asar", "resources/app-update.yml",
    "resources/elevate.exe", "resources/Duskline.exe", "resources/app-icon.ico", "Uninstall Orvalinde Launcher.exe",
    "uninstallerIcon.ico"};
// These directories are deleted with whatever they contain, so anything placed inside them counts
// as owned.
constexpr std::array<std::string_view, 3> kOwnedTrees = {"locales", "resources/app.asar.unpacked", "resources/native"};

// The kind is the one seen while collecting; remove_legacy_files compares it with the disk again
// before deleting.
struct TreeRecord {
  std::string path;
  w::PathKind kind;
};

// Only gathers records, so a link anywhere in the tree stops the clean-up before anything in that
// tree is deleted. A directory is recorded before its contents, giving "locales" and then
// "locales\a.pak"; the caller walks the list backwards to delete the file first.
std::expected<void, std::string> collect_tree(w::FileSystem& fs, const std::string& path, std::vector<TreeRecord>& out) {
  if (auto ok = w::reject_reparse_points(fs, path); !ok) return ok;
  auto kind = w::path_kind(fs, path);
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case w::PathKind::Missing: return {};
    case w::PathKind::File: out.push_back({path, *kind}); return {};
    case w::PathKind::Directory: {
      out.push_back({path, *kind});
      auto entries = w::list_directory(fs, path);
      if (!entries) return std::unexpected(entries.error());
      for (const auto& e : *entries)
        if (auto ok = collect_tree(fs, e, out); !ok) return ok;
      return {};
    }
    case w::PathKind::ReparsePoint: break;
  }
  return fail("Refusing to traverse a junction, symbolic link, or unsupported file.");
}

bool listed(const Journal& j, std::string_view name) {
  return std::find(j.binaries.begin(), j.binaries.end(), name) != j.binaries.end();
}

// Undoes a prepared transaction from its backups; every step can be repeated.
std::expected<void, std::string> undo(w::Platform& p, const Installation& in, Journal journal, bool stopped) {
  // Every backup must be present before processes are stopped or a file is replaced, so a missing
  // one is reported while the installation is still as it was found.
  for (const auto& name : journal.binaries) {
    auto backup = recovery_file_path(p.fs, in, name);
    if (!backup) return std::unexpected(backup.error());
    auto kind = w::path_kind(p.fs, *backup);
    if (!kind) return std::unexpected(kind.error());
    if (*kind != w::PathKind::File) return std::unexpected("Missing recovery file: " + name);
  }
  // A directory under an owned name would stop the restore loop halfway, so all the targets are
  // checked first.
  for (auto name : kOwnedBinaries) {
    auto path = resolve_installer_path(p.fs, in, name);
    if (!path) return std::unexpected(path.error());
    auto kind = w::path_kind(p.fs, *path);
    if (!kind) return std::unexpected(kind.error());
    if (*kind != w::PathKind::File && *kind != w::PathKind::Missing) return fail("An owned launcher binary is not a regular file.");
  }
  // begin has already stopped the processes and passes true; rollback passes false. Windows
  // refuses to overwrite or delete a running executable.
  if (!stopped)
    if (auto ok = w::process::stop_installed_processes(p.processes, p.fs, in.directory); !ok) return ok;
  for (auto name : kOwnedBinaries) {
    auto path = resolve_installer_path(p.fs, in, name);
    if (!path) return std::unexpected(path.error());
    // A binary missing from the journal did not exist when begin ran, so undoing means deleting
    // it.
    if (!listed(journal, name)) {
      if (auto ok = remove_owned_file_if_present(p.fs, *path); !ok) return ok;
      continue;
    }
    auto staged = recovery_file_path(p.fs, in, kRestoreNew);
    auto backup = recovery_file_path(p.fs, in, name);
    if (!staged) return std::unexpected(staged.error());
    if (!backup) return std::unexpected(backup.error());
    // The backup is copied to kRestoreNew and the copy moved into place, which keeps the backup
    // for a repeated undo. Moving the backup itself would make the next attempt fail at the check
    // for missing recovery files. A staged copy left by an earlier attempt is cleared because the
    // copy needs a new destination.
    if (auto ok = remove_owned_file_if_present(p.fs, *staged); !ok) return ok;
    if (auto ok = copy_recovery_file(p.fs, *backup, *staged); !ok) return ok;
    if (auto ok = replace_file_atomically(p.fs, *staged, *path); !ok) return ok;
  }
  if (auto ok = restore_registration(p.registry, journal.scope, journal.sid, journal.registration); !ok) return ok;
  // Recorded before the folder is removed, because removal deletes the backups before the journal.
  // If it were cut short with the stage still at prepared, the next undo would find backups
  // missing and fail.
  journal.stage = JournalStage::rolled_back;
  if (auto ok = write_journal(p.fs, in, journal); !ok) return ok;
  return remove_recovery_directory(p.fs, in);
}

}  // namespace

std::expected<Installation, std::string> check_migration_context(w::Platform& p, std::string_view directory,
                                                                 const InstallerContext& context) {
  auto path = w::validate_installation_path(directory);
  if (!path) return std::unexpected(path.error());
  // The directory argument and the one in the context must agree, and the account must be given as
  // a canonical SID, before any path or registry key is used.
  if (!w::paths_equal(*path, context.directory) || !is_canonical_account_sid(context.sid))
    return fail("The migration context does not match the installation or original user.");
  if (auto ok = w::reject_reparse_points(p.fs, *path); !ok) return std::unexpected(ok.error());
  auto kind = w::path_kind(p.fs, *path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != w::PathKind::Directory) return fail("The installation directory is unavailable.");
  // Built from the validated path, so later steps do not depend on how the caller spelled the
  // directory.
  return Installation{*path, context};
}

std::expected<bool, std::string> has_recovery_journal(w::Platform& p, std::string_view directory,
                                                      const InstallerContext& context) {
  auto in = check_migration_context(p, directory, context);
  if (!in) return std::unexpected(in.error());
  // This is more than a query: open_recovery deletes a torn first journal and its folder, and the
  // answer is then false. A damaged folder gives an error, not false.
  auto found = open_recovery(p.fs, *in);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

// Called here only once the journal says committed. Missing files and trees are skipped, so the
// pass can be repeated until it succeeds; a failure on the way returns before the recovery folder
// is touched, and the committed journal remains for the next attempt.
std::expected<void, std::string> remove_legacy_files(w::Platform& p, const Installation& in, const Journal& journal) {
  for (auto rel : kOwnedFiles) {
    auto path = resolve_installer_path(p.fs, in, rel);
    if (!path) return std::unexpected(path.error());
    if (auto ok = remove_owned_file_if_present(p.fs, *path); !ok) return ok;
  }
  for (auto rel : kOwnedTrees) {
    auto path = resolve_installer_path(p.fs, in, rel);
    if (!path) return std::unexpected(path.error());
    std::vector<TreeRecord> records;
    if (auto ok = collect_tree(p.fs, *path, records); !ok) return ok;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // Links and kinds are checked again for each record, since the tree may have changed after
      // it was collected.
      if (auto ok = w::reject_reparse_points(p.fs, it->path); !ok) return ok;
      auto kind = w::path_kind(p.fs, it->path);
      if (!kind) return std::unexpected(kind.error());
      if (*kind != it->kind) return fail("An owned directory changed during cleanup.");
      auto ok = it->kind == w::PathKind::File ? w::remove_owned_file(p.fs, it->path)
                                              : w::remove_empty_owned_directory(p.fs, it->path);
      if (!ok) return ok;
    }
  }
  if (auto ok = remove_legacy_registration(p.registry, journal.scope, journal.sid, in.directory); !ok) return ok;
  return remove_recovery_directory(p.fs, in);
}

std::expected<RestoreResult, std::string> restore_from_journal(w::Platform& p, const Installation& in,
                                                               const Journal& journal, bool stopped) {
  switch (journal.stage) {
    // At backing_up the binaries have only been read and the copies may be incomplete; at
    // rolled_back everything is already restored. Either way just the folder is left to remove.
    case JournalStage::backing_up:
    case JournalStage::rolled_back:
      if (auto ok = remove_recovery_directory(p.fs, in); !ok) return std::unexpected(ok.error());
      return RestoreResult{};
    case JournalStage::prepared:
      if (auto ok = undo(p, in, journal, stopped); !ok) return std::unexpected(ok.error());
      return RestoreResult{};
    // The clean-up may already have deleted old files that have no backup, so a committed
    // migration can only be finished. The true result tells the caller that nothing was restored.
    case JournalStage::committed:
      if (auto ok = remove_legacy_files(p, in, journal); !ok) return std::unexpected(ok.error());
      return RestoreResult{true};
  }
  return RestoreResult{};
}

std::expected<void, std::string> begin(w::Platform& p, std::string_view directory, const InstallerContext& context) {
  auto in = check_migration_context(p, directory, context);
  if (!in) return std::unexpected(in.error());
  auto earlier = open_recovery(p.fs, *in);
  if (!earlier) return std::unexpected(earlier.error());
  // Comes after the earlier journal has been read without error, and before both the restore and
  // the new backups, which need the binaries not to be in use.
  if (auto ok = w::process::stop_installed_processes(p.processes, p.fs, in->directory); !ok) return ok;
  if (*earlier)
    if (auto ok = restore_from_journal(p, *in, **earlier, true); !ok) return std::unexpected(ok.error());
  auto folder = resolve_installer_path(p.fs, *in, kRecoveryDirectory);
  if (!folder) return std::unexpected(folder.error());
  auto kind = w::path_kind(p.fs, *folder);
  if (!kind) return std::unexpected(kind.error());
  const std::string unknown = "An unknown migration recovery directory already exists.";
  if (*kind == w::PathKind::Missing) {
    if (auto ok = make_recovery_directory(p.fs, *folder); !ok) return ok;
  } else if (*kind == w::PathKind::Directory) {
    // An empty folder can be reused. Any content is refused, because the backups must be created
    // as new files and unknown data must not be mixed with them.
    auto entries = w::list_directory(p.fs, *folder);
    if (!entries) return std::unexpected(entries.error());
    if (!entries->empty()) return std::unexpected(unknown);
  } else {
    return std::unexpected(unknown);
  }
  // The stage is left at its default here; open_recovery accepts a first journal only at
  // backing_up.
  Journal journal;
  journal.directory = in->directory;
  journal.scope = context.scope;
  journal.sid = context.sid;
  for (auto name : kOwnedBinaries) {
    auto path = resolve_installer_path(p.fs, *in, name);
    if (!path) return std::unexpected(path.error());
    auto k = w::path_kind(p.fs, *path);
    if (!k) return std::unexpected(k.error());
    if (*k == w::PathKind::File) journal.binaries.emplace_back(name);
    else if (*k != w::PathKind::Missing) return fail("An owned launcher binary is not a regular file.");
  }
  auto snapshot = snapshot_registration(p.registry, context.scope, context.sid);
  if (!snapshot) return std::unexpected(snapshot.error());
  journal.registration = std::move(*snapshot);
  // Written before the first copy, because open_recovery reports backups without a journal as
  // damage. If copying is cut short, the next run finds backing_up and simply drops the folder.
  if (auto ok = write_journal(p.fs, *in, journal); !ok) return ok;
  for (const auto& name : journal.binaries) {
    auto source = resolve_installer_path(p.fs, *in, name);
    if (!source) return std::unexpected(source.error());
    auto backup = recovery_file_path(p.fs, *in, name);
    if (!backup) return std::unexpected(backup.error());
    if (auto ok = copy_recovery_file(p.fs, *source, *backup); !ok) return ok;
  }
  // Set only after every copy has succeeded, since undo relies on the full set. The installation
  // may be changed only once this write has returned success: at backing_up a later rollback would
  // remove the folder and restore nothing.
  journal.stage = JournalStage::prepared;
  return write_journal(p.fs, *in, journal);
}

CommitOutcome commit(w::Platform& p, std::string_view directory, const InstallerContext& context) {
  auto in = check_migration_context(p, directory, context);
  if (!in) return {CommitOutcome::failed, in.error()};
  auto found = open_recovery(p.fs, *in);
  if (!found) return {CommitOutcome::failed, found.error()};
  if (!*found) return {CommitOutcome::failed, "Missing migration recovery journal."};
  Journal journal = **found;
  // committed is accepted as well, so commit can be called again after a clean-up that failed.
  if (journal.stage != JournalStage::prepared && journal.stage != JournalStage::committed)
    return {CommitOutcome::failed, "The migration transaction is not prepared for commit."};
  if (journal.stage == JournalStage::prepared) {
    journal.stage = JournalStage::committed;
    // From this write on, rollback finishes the migration and no longer undoes it. If the write
    // fails, no old file has been deleted yet.
    if (auto ok = write_journal(p.fs, *in, journal); !ok) return {CommitOutcome::failed, ok.error()};
  }
  // The migration already stands here, so a failure gets its own outcome. Another commit or
  // rollback call resumes the clean-up from the journal.
  if (auto ok = remove_legacy_files(p, *in, journal); !ok) return {CommitOutcome::committed_not_cleaned, ok.error()};
  return {};
}

std::expected<RestoreResult, std::string> rollback(w::Platform& p, std::string_view directory,
                                                   const InstallerContext& context) {
  auto in = check_migration_context(p, directory, context);
  if (!in) return std::unexpected(in.error());
  auto found = open_recovery(p.fs, *in);
  if (!found) return std::unexpected(found.error());
  // Without a journal there is nothing to undo, so calling rollback again after it has finished
  // succeeds and changes nothing.
  if (!*found) return RestoreResult{};
  return restore_from_journal(p, *in, **found, false);
}

}  // namespace stepwell
