/*
 * Compares what a scan found on disk with the database rows, logs a verdict for each difference
 * and collects the path ids for a repair to act on. A merge over the two sorted lists sends a row
 * without a file to missing(), a file without a row to unknown_file(), and a pair with equal ids
 * to matched(), which runs the detailed checks. Directories follow in a pass of their own. The
 * merge and the walk along the manifest index both rely on ascending unsigned path ids; the
 * directory chains visited and the path memo are shared by the whole run.
 */
#include "patcher/patch/verifier/classify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "patcher/patch/verifier/path_builders.hpp"
#include "patcher/patch/verifier/log_target.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::verifier {
namespace lg = runtime::log;

namespace {


// A verdict: the message, then its span entered and left at once.
void verdict(const std::string& message, const char* span_name, const std::string& path,
             std::vector<lg::Field> extra = {}) {
  lg::info(kTarget, message);
  std::vector<lg::Field> fields{lg::field("category", "cpu"), lg::field("path", path)};
  for (auto& f : extra) fields.push_back(std::move(f));
  lg::Span span(lg::Level::Info, kTarget, span_name, std::move(fields));
}

// A null target and an empty one both mean a regular file, so a database row's empty symlink
// column can be passed as it is.
std::string kind_text(const std::string* target) {
  return target != nullptr && !target->empty() ? "symlink to " + *target : std::string("regular file");
}

// Holds references to the input, the result and the excluded set, so it must not outlive them. The
// manifest position moves forward only, which makes an instance good for a single run().
class Classifier {
 public:
  Classifier(ClassifyInput& in, VerificationResult& r, PathIdSet& unknown)
      : in_(in), r_(r), unknown_excluded_(unknown) {}

  // On cancellation or an error from matched() the lists keep what was added so far, so they are
  // complete only when this succeeds.
  PatcherResult<void> run() {
    std::size_t fi = 0, ri = 0;
    const auto& rows = in_.rows;
    while (fi < r_.files.size() && ri < rows.size()) {
      if (in_.token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
      ScannedFile& f = r_.files[fi];
      const database::FileRow& row = rows[ri];
      // Files 2 and 5 against rows 2 and 3: 2 matches, row 3 is below file 5 and so missing, and
      // file 5 is left over as extra. With unsorted input the same id could be reported both
      // missing and extra.
      if (path_id_less(row.path_id, f.path_id)) {
        missing(row);
        ++ri;
      } else if (f.path_id == row.path_id) {
        if (auto checked = matched(f, row); !checked) return checked;
        // Done for matched files but not for unknown ones, and a parent id of 0 has no chain to
        // release. The set changed here is the caller's, and missing() reads it too.
        if (f.parent_id != 0) release_directory_chain(f.parent_id, r_.directories, visited_, in_.directory_ids);
        ++fi;
        ++ri;
      } else {
        unknown_file(f);
        ++fi;
      }
    }
    // At most one of these two loops has work, because the merge stops when either list runs out.
    // With no rows at all, every scanned file goes through unknown_file().
    for (; ri < rows.size(); ++ri) missing(rows[ri]);
    for (; fi < r_.files.size(); ++fi) unknown_file(r_.files[fi]);
    for (const ScannedDirectory& d : r_.directories) directory(d);
    return {};
  }

 private:
  std::string file_path(const ScannedFile& f, const std::string& fallback) {
    auto p = scan_file_path(f.parent_id, f.name, r_.directories, r_.file_strings, r_.directory_strings, memo_);
    return p ? *p : fallback;
  }

  // Records the ancestors along with the path itself: excluding a/b/c.txt also adds the ids of a/b
  // and a. directory() doesn't consult this set, so an ancestor can be in it and in
  // extra_directories as well.
  void add_with_ancestors(std::int64_t id, const std::string& path) {
    unknown_excluded_.insert(id);
    std::string_view p = path;
    while (auto parent = path_parent(p)) {
      unknown_excluded_.insert(stored_path_id(*parent));
      p = *parent;
    }
  }

  // A directory standing where the file should be gets its own message, but the row is listed as
  // missing either way.
  void missing(const database::FileRow& row) {
    if (in_.directory_ids.contains(row.path_id)) {
      const std::string path = scan_directory_path(row.path_id, r_.directories, r_.directory_strings, memo_)
                                   .value_or(row.path);
      verdict(fmt::format("{} is a directory but a file was expected", path), "Unexpected directory", path);
    } else {
      verdict(fmt::format("File {} is missing from disk", row.path), "Unexpected file", row.path);
    }
    r_.missing_files.push_back(row.path_id);
  }

  // The exclude patterns are tried only on files that have no row; a matched file is checked even
  // if a pattern covers it. An excluded file is neither logged nor listed as extra.
  void unknown_file(const ScannedFile& f) {
    const std::string path = file_path(f, std::string());
    if (in_.unknown_exclude != nullptr && in_.unknown_exclude->MatchGlobPattern(std::string_view(path))) {
      add_with_ancestors(f.path_id, path);
      return;
    }
    verdict(fmt::format("File {} is on disk but it's not in the database", path), "Extra file", path);
    r_.extra_files.push_back(f.path_id);
  }

  void directory(const ScannedDirectory& d) {
    if (in_.database_directory_ids.contains(d.path_id)) return;
    const std::string path =
        scan_directory_path(d.path_id, r_.directories, r_.directory_strings, memo_).value_or(std::string());
    if (in_.unknown_exclude != nullptr && in_.unknown_exclude->MatchGlobPattern(std::string_view(path))) {
      add_with_ancestors(d.path_id, path);
      return;
    }
    verdict(fmt::format("Directory {} is on disk but it's not in the database", path), "Extra directory", path);
    r_.extra_directories.push_back(d.path_id);
  }

  // Compares one file with its row. Apart from a link, which ends the checks early, a failed check
  // doesn't stop the later ones, and each failure pushes the id again: a wrong size plus a wrong
  // timestamp lists the file twice. An error is returned only for an unsupported chunking version,
  // and it ends the whole classification.
  PatcherResult<void> matched(ScannedFile& f, const database::FileRow& row) {
    // The chunking values come from the row, not from the disk. The last check reads them back
    // from the file when it compares the manifest with the database.
    f.min_chunk_size = static_cast<std::uint32_t>(row.min_chunk_size);
    f.chunk_size = static_cast<std::uint32_t>(row.chunk_size);
    f.max_chunk_size = static_cast<std::uint32_t>(row.max_chunk_size);
    f.chunking_version = static_cast<std::uint8_t>(row.chunking_version);
    f.file_type = static_cast<std::uint8_t>(row.type);
    // The path is built on first use and then kept, so a file without differences costs no path
    // lookup.
    std::optional<std::string> path_memo;
    auto path = [&]() -> const std::string& {
      if (!path_memo) path_memo = file_path(f, row.path);
      return *path_memo;
    };
    auto inconsistent = [&] { r_.inconsistent_files.push_back(f.path_id); };

    // 1. Links.
    const std::string* disk_target = string_at(r_.file_strings, f.symlink_target);
    const bool disk_link = disk_target != nullptr && !disk_target->empty();
    if (disk_link || !row.symlink.empty()) {
      // An equal target is all that is asked of a link; size, permissions, timestamp and chunks
      // are not compared.
      if (disk_link && *disk_target == row.symlink) return {};
      verdict(fmt::format("File {} is a {} but a {} was expected", path(), kind_text(disk_target),
                          kind_text(&row.symlink)),
              row.symlink.empty() ? "Unexpected file" : "Unexpected symlink", path());
      inconsistent();
      return {};
    }
    // 2. Size.
    if (f.size != static_cast<std::uint64_t>(row.size)) {
      verdict(fmt::format("File {} is {} bytes but {} bytes was expected", path(), f.size, row.size), "Unexpected size",
              path(), {lg::field("expected", row.size), lg::field("actual", f.size)});
      inconsistent();
    }
    // 3. Read-only; 4. executable, only where the scan could see the bit.
    const auto permission_check = [&](std::uint32_t bit, const char* set, const char* clear) {
      // Only the given bit is compared, so differences in other permission bits go unreported
      // here.
      const bool disk = (f.permissions & bit) != 0;
      const bool wanted = (static_cast<std::uint64_t>(row.permissions) & bit) != 0;
      if (disk == wanted) return;
      verdict(fmt::format("File {} is {} but {} was expected", path(), disk ? set : clear, wanted ? set : clear),
              "Unexpected permissions", path(),
              {lg::field("expected", static_cast<std::uint32_t>(row.permissions)), lg::field("actual", f.permissions)});
      inconsistent();
    };
    permission_check(kPermissionReadOnly, "read-only", "read-write");
    if (in_.parameters.check_executable_bit && f.executable_observed)
      permission_check(kPermissionExecutable, "executable", "not executable");
    // 5. Timestamp, exact.
    if (f.timestamp != row.timestamp) {
      // The text is for the message only, since the check compares raw values. Two different times
      // before 1970 are therefore flagged although both print as the start of 1970.
      const std::string disk = file_time_to_civil_time(f.timestamp);
      const std::string wanted = file_time_to_civil_time(row.timestamp);
      verdict(fmt::format("File {} has a timestamp of {} but {} was expected", path(), disk, wanted),
              "Unexpected timestamp", path(), {lg::field("expected", wanted), lg::field("actual", disk)});
      inconsistent();
    }
    // 6. Chunk records.
    if (in_.parameters.check_chunk_consistency) {
      if (auto it = in_.findings.find(row.path_id); it != in_.findings.end()) {
        const std::string message = fmt::format("Error verifying consistency of chunks for file {}", path());
        PatcherError error =
            PatcherError::with_context(message, PatcherError(PatcherError::PatchVerifier{std::move(it->second)}));
        // The error was moved out above, so the emptied entry is dropped from the caller's map.
        // Findings for missing rows and for links stay in it.
        in_.findings.erase(it);
        lg::error(kTarget, message, {lg::field("message", message), lg::field("error", error.debug_string())});
        inconsistent();
      }
    }
    // 7. Chunking parameters against the manifest.
    if (in_.manifest != nullptr) {
      // Rows come in ascending id order, so the index is walked once along
      // them instead of searched for each.
      auto& index = r_.manifest_index;
      while (manifest_at_ < index.size() && path_id_less(index[manifest_at_].path_id, row.path_id)) ++manifest_at_;
      // The manifest files are reached in id order, at random in the list:
      // the one a few rows on is asked for now.
      constexpr std::size_t kAhead = 8;
      // Near the end of the index nothing lies that far ahead and the step is skipped. A prefetch
      // is a hint: it affects speed, not the outcome.
      if (manifest_at_ + kAhead < index.size() && index[manifest_at_ + kAhead].file_index < in_.manifest->files.size()) {
        const auto* ahead = reinterpret_cast<const char*>(&in_.manifest->files[index[manifest_at_ + kAhead].file_index]);
        for (std::size_t at = 0; at < sizeof(File); at += 64) __builtin_prefetch(ahead + at);
      }
      const auto ref = index.begin() + static_cast<std::ptrdiff_t>(manifest_at_);
      // A row without a manifest entry passes this check, as does a manifest symlink or one whose
      // parameter set id is not in chunking_sets.
      if (ref != index.end() && ref->path_id == row.path_id) {
        const File& mf = in_.manifest->files[ref->file_index];
        if (mf.is_symlink_directory == 0 && !mf.is_symlink()) {
          if (auto set = in_.chunking_sets.find(mf.chunking_parameter_set_id); set != in_.chunking_sets.end()) {
            const ChunkingParameters& c = set->second;
            if (c.version >= 5) {
              lg::info(kTarget, fmt::format("File {} has an unsupported chunking version {}", path(), c.version),
                       {lg::field("category", "cpu")});
              lg::info(kTarget, "Unsupported chunking version",
                       {lg::field("category", "cpu"), lg::field("path", path()), lg::field("version", c.version)});
              // Nothing this agent could do with the file is safe: stop
              // before a repair could rechunk or delete it.
              return std::unexpected(PatcherError::invalid_data(fmt::format("Invalid chunking version {}", c.version)));
            }
            if (c.version != f.chunking_version || c.min_chunk_size != f.min_chunk_size ||
                c.chunk_size != f.chunk_size || c.max_chunk_size != f.max_chunk_size) {
              lg::info(kTarget,
                       fmt::format("File {} has different chunking parameters in the manifest compared to the database",
                                   path()),
                       {lg::field("category", "cpu")});
              lg::info(kTarget, "Unexpected chunking parameters",
                       {lg::field("category", "cpu"), lg::field("path", path())});
              inconsistent();
            }
          }
        }
      }
    }
    return {};
  }

  ClassifyInput& in_;
  VerificationResult& r_;
  PathIdSet& unknown_excluded_;
  PathIdSet visited_;
  DirectoryPathMemo memo_;
  std::size_t manifest_at_ = 0;  // the first index entry not below the last matched row
};

}  // namespace

// The input is a copy, but its references lead to the caller's directory_ids and findings, which
// change during the run. The lists in the result are appended to, not cleared, so they should come
// in empty.
PatcherResult<void> classify(ClassifyInput input, VerificationResult& result, PathIdSet& unknown_excluded) {
  return Classifier(input, result, unknown_excluded).run();
}

}  // namespace patcher::patch::verifier
