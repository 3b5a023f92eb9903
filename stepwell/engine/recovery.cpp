/*
 * Keeps a migration's state on disk, in a folder that holds the journal and backup copies of the
 * owned binaries. Paths come from resolve_installer_path, which recovery_file_path narrows to a
 * fixed set of names. A journal write goes to kJournalNew and then replaces kJournalFile;
 * open_recovery reads them back with that order in mind, so kJournalFile wins and a lone
 * kJournalNew can only be a first write. Nothing is remembered between calls: the functions look
 * at the file system afresh and return the first error as text.
 */
#include "stepwell/engine/recovery.hpp"

#include "stepwell/engine/failure.hpp"

#include "stepwell/windows/files.hpp"
#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/text.hpp"

#include <algorithm>
#include <limits>

namespace stepwell {

namespace {

namespace w = windows;

// Shared by the checks in open_recovery that meet a folder no interrupted first write could have
// left behind.
constexpr std::string_view kDamaged = "An unknown or damaged migration recovery directory exists.";

// The match is exact, including case. It guards both path building and folder removal, so a file
// stored under a name not known here would make remove_recovery_directory refuse the whole folder.
bool is_recovery_name(std::string_view name) {
  return name == kJournalFile || name == kJournalNew || name == kRestoreNew ||
         std::find(kOwnedBinaries.begin(), kOwnedBinaries.end(), name) != kOwnedBinaries.end();
}

std::string last_component(std::string_view path) {
  // Only a backslash separates: "C:\x\journal.new" gives "journal.new", and a path without one
  // comes back whole. A trailing backslash gives an empty name, which remove_recovery_directory
  // refuses.
  auto cut = path.find_last_of('\\');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}


// Loads and checks one journal file; an initial one must still be backing up.
std::expected<Journal, std::string> load(w::FileSystem& fs, const Installation& installation, std::string_view path,
                                         bool initial) {
  auto bytes = read_journal_file(fs, path);
  if (!bytes) return std::unexpected(bytes.error());
  auto journal = decode_journal(*bytes);
  if (!journal) return std::unexpected(journal.error());
  if (auto ok = validate_journal(installation, *journal); !ok) return std::unexpected(ok.error());
  // begin writes its first journal while backing up, and later stages are written with
  // kJournalFile already in place. A lone kJournalNew at any later stage therefore cannot come
  // from a normal sequence.
  if (initial && journal->stage != JournalStage::backing_up)
    return fail("An initial migration journal has an invalid recovery stage.");
  return journal;
}

}  // namespace

std::expected<std::string, std::string> resolve_installer_path(w::FileSystem& fs, const Installation& installation,
                                                               std::string_view relative) {
  const std::string escaped = "Installer path escaped the installation directory.";
  std::string path = installation.directory;
  std::size_t start = 0;
  while (true) {
    // Walks the name one segment at a time: "resources/app.asar" yields "resources", then
    // "app.asar". An empty name, or a leading, trailing or doubled slash, produces an empty
    // segment and is refused.
    auto slash = relative.find('/', start);
    auto segment = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The explicit length 3 keeps the null character in the searched set; without it the view
    // would end before that character. A backslash would act as a further separator, and a colon
    // can name a drive or a stream on Windows.
    if (segment.empty() || segment == "." || segment == ".." || segment.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return std::unexpected(escaped);
    path = w::join_path(path, segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The text checks above cannot see links, so the finished path is also checked on disk.
  if (auto ok = w::reject_reparse_points(fs, path); !ok) return std::unexpected(ok.error());
  return path;
}

std::expected<void, std::string> remove_owned_file_if_present(w::FileSystem& fs, std::string_view path) {
  if (auto ok = w::reject_reparse_points(fs, path); !ok) return ok;
  auto kind = w::path_kind(fs, path);
  if (!kind) return std::unexpected(kind.error());
  // Counting a missing file as success lets undo and the clean-up passes run again over work that
  // was half done.
  if (*kind == w::PathKind::Missing) return {};
  if (*kind != w::PathKind::File) return fail("Expected an owned regular file; existing data was retained.");
  return w::remove_owned_file(fs, path);
}

std::expected<std::string, std::string> recovery_file_path(w::FileSystem& fs, const Installation& installation,
                                                           std::string_view name) {
  // Names can come from a journal read from disk, as in undo, so they are checked before they
  // become part of a path.
  if (!is_recovery_name(name)) return fail("Invalid recovery file name.");
  return resolve_installer_path(fs, installation, std::string(kRecoveryDirectory) + "/" + std::string(name));
}

std::expected<std::optional<Journal>, std::string> open_recovery(w::FileSystem& fs, const Installation& installation) {
  auto folder = resolve_installer_path(fs, installation, kRecoveryDirectory);
  if (!folder) return std::unexpected(folder.error());
  auto folder_kind = w::path_kind(fs, *folder);
  if (!folder_kind) return std::unexpected(folder_kind.error());
  if (*folder_kind == w::PathKind::Missing) return std::nullopt;
  if (*folder_kind != w::PathKind::Directory) return fail("Invalid migration recovery directory.");

  auto journal_path = recovery_file_path(fs, installation, kJournalFile);
  if (!journal_path) return std::unexpected(journal_path.error());
  auto kind = w::path_kind(fs, *journal_path);
  if (!kind) return std::unexpected(kind.error());
  // A kJournalNew beside this file is ignored, because its replacement never happened. If writing
  // the prepared stage was cut short, the journal still says backing_up, and that stage stays in
  // force.
  if (*kind == w::PathKind::File) return load(fs, installation, *journal_path, false);
  if (*kind != w::PathKind::Missing) return fail(kDamaged);

  auto entries = w::list_directory(fs, *folder);
  if (!entries) return std::unexpected(entries.error());
  // An empty folder is left when begin stopped before its first journal write, or when removal
  // stopped just before deleting the folder. Neither leaves anything to recover.
  if (entries->empty()) return std::nullopt;
  auto new_path = recovery_file_path(fs, installation, kJournalNew);
  if (!new_path) return std::unexpected(new_path.error());
  if (entries->size() != 1 || last_component(entries->front()) != kJournalNew) return fail(kDamaged);
  auto new_kind = w::path_kind(fs, *new_path);
  if (!new_kind) return std::unexpected(new_kind.error());
  if (*new_kind != w::PathKind::File) return fail(kDamaged);

  // A lone journal.new is the first write of a transaction, made before any
  // backup. When that write was cut short (empty or torn bytes) nothing was
  // changed yet: drop it and its folder instead of refusing every later run.
  auto bytes = read_journal_file(fs, *new_path);
  // A failed read or an oversized file is reported and the file kept; only bytes that were read
  // and do not decode count as a torn write.
  if (!bytes) return std::unexpected(bytes.error());
  if (!decode_journal(*bytes)) {
    if (auto ok = remove_owned_file_if_present(fs, *new_path); !ok) return std::unexpected(ok.error());
    if (auto ok = w::remove_empty_owned_directory(fs, *folder); !ok) return std::unexpected(ok.error());
    return std::nullopt;
  }
  // A journal that decodes but does not fit this installation is an error here, not a reason to
  // delete it.
  return load(fs, installation, *new_path, true);
}

std::expected<void, std::string> write_journal(w::FileSystem& fs, const Installation& installation,
                                               const Journal& journal) {
  // load applies the same validation, so a journal that could not be loaded again is refused
  // before the old one is touched.
  if (auto ok = validate_journal(installation, journal); !ok) return ok;
  auto bytes = encode_journal(journal);
  if (!bytes) return std::unexpected(bytes.error());
  auto new_path = recovery_file_path(fs, installation, kJournalNew);
  if (!new_path) return std::unexpected(new_path.error());
  auto target = recovery_file_path(fs, installation, kJournalFile);
  if (!target) return std::unexpected(target.error());
  // The file must be newly created, so a leftover from an interrupted write has to go first.
  if (auto ok = remove_owned_file_if_present(fs, *new_path); !ok) return ok;
  if (auto made = fs.create_file_durably(*new_path, *bytes); !made) {
    const char* step = made.error().created ? "Cannot persist recovery journal: " : "Cannot create recovery journal: ";
    return std::unexpected(step + w::os_error(made.error().error.code));
  }
  // The new stage takes effect only here; until then kJournalFile keeps its earlier content.
  return replace_file_atomically(fs, *new_path, *target);
}

std::expected<void, std::string> remove_recovery_directory(w::FileSystem& fs, const Installation& installation) {
  auto folder = resolve_installer_path(fs, installation, kRecoveryDirectory);
  if (!folder) return std::unexpected(folder.error());
  auto kind = w::path_kind(fs, *folder);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == w::PathKind::Missing) return {};
  auto entries = w::list_directory(fs, *folder);
  if (!entries) return std::unexpected(entries.error());
  // All entries are checked before the first deletion, so one unknown file leaves the whole folder
  // as it was.
  for (const auto& entry : *entries) {
    auto name = last_component(entry);
    if (name.empty() || !w::is_valid_utf8(name)) return fail("Invalid recovery directory entry.");
    if (!is_recovery_name(name)) return fail("An unknown file exists in the migration recovery directory.");
    if (auto ok = w::reject_reparse_points(fs, entry); !ok) return ok;
    auto entry_kind = w::path_kind(fs, entry);
    if (!entry_kind) return std::unexpected(entry_kind.error());
    if (*entry_kind != w::PathKind::File) return fail("Invalid recovery directory entry.");
  }
  // journal.json goes last, so a cut-short removal still finds the journal.
  std::vector<std::string_view> order(kOwnedBinaries.begin(), kOwnedBinaries.end());
  // kRestoreNew may remain from an interrupted undo. A new kind of file in this folder needs a
  // place in this list as well as in is_recovery_name, or the folder would not be empty at the
  // end.
  order.insert(order.end(), {kRestoreNew, kJournalNew, kJournalFile});
  for (auto name : order) {
    auto path = recovery_file_path(fs, installation, name);
    if (!path) return std::unexpected(path.error());
    if (auto ok = remove_owned_file_if_present(fs, *path); !ok) return ok;
  }
  return w::remove_empty_owned_directory(fs, *folder);
}

std::expected<void, std::string> make_recovery_directory(w::FileSystem& fs, std::string_view path) {
  if (auto ok = fs.create_directory(path, ""); !ok)
    return std::unexpected("Cannot create recovery directory: " + w::os_error(ok.error().code));
  return {};
}

std::expected<std::string, std::string> read_journal_file(w::FileSystem& fs, std::string_view path) {
  // Asking for one byte more than allowed tells a journal of exactly kJournalLimit bytes, which
  // passes, from a longer one, which fails below.
  auto bytes = fs.read_file(path, kJournalLimit + 1);
  if (!bytes) {
    const char* step = bytes.error().opened ? "Cannot read recovery journal: " : "Cannot open recovery journal: ";
    return std::unexpected(step + w::os_error(bytes.error().error.code));
  }
  if (bytes->size() > kJournalLimit) return fail("Migration recovery journal exceeds the supported size.");
  return std::move(*bytes);
}

std::expected<void, std::string> copy_recovery_file(w::FileSystem& fs, std::string_view source,
                                                    std::string_view destination) {
  // The file is held in memory as a whole, with no size limit like the journal's.
  auto bytes = fs.read_file(source, std::numeric_limits<std::size_t>::max());
  if (!bytes) return std::unexpected("Cannot read recovery file: " + w::os_error(bytes.error().error.code));
  // The destination must not exist yet: begin copies into an empty folder, and undo clears
  // kRestoreNew before each copy.
  if (auto made = fs.create_file_durably(destination, *bytes); !made) {
    const char* step = made.error().created ? "Cannot persist recovery file: " : "Cannot create recovery file: ";
    return std::unexpected(step + w::os_error(made.error().error.code));
  }
  return {};
}

std::expected<void, std::string> replace_file_atomically(w::FileSystem& fs, std::string_view source,
                                                         std::string_view target) {
  if (auto ok = fs.replace_file(source, target); !ok)
    return std::unexpected("Cannot atomically replace recovery file: " + w::os_error(ok.error().code));
  return {};
}

}  // namespace stepwell
