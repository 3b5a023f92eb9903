// Target file selection: which manifest files belong to the installation
// (manifest entries) and which are written now (target files), with the
// path-conflict checks and the directories the selection needs.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "patcher/matcher/patch_matcher.hpp"
#include "patcher/patch/manifest/path_id_sort.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/planner/huge_reserve.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::planner {

namespace log = runtime::log;

namespace {

// The description is the end of the sentence "File <path> has ...", so it has to read on from
// there, as the two constants below do.
PatcherError conflict(std::string_view path, std::string_view description) {
  return PatcherError::PathConflict{fmt::format("File {} has {}", path, description)};
}

constexpr std::string_view kSameName = "a conflict with another file of the same name";
// Used both ways round: a file landing on a known directory, and a directory landing on a known
// file.
constexpr std::string_view kDirectoryConflict = "a directory conflict with another file";

// Path conflicts, checked file by file (exact) or gathered and compared once
// after the loop (fast). Both see the same keys: the fast check finds a clash
// exactly when the exact one would stop at some file.
class ConflictCheck {
 public:
  // The exact check fills the two sets and the fast one the two lists, so the sets are given room
  // only when exact.
  ConflictCheck(Generation& gen, bool exact, std::size_t files, std::size_t directories)
      : exact_(exact), file_set_(gen.keys.set(exact ? files : 0)), directory_set_(gen.keys.set(exact ? directories : 0)) {
    if (!exact) file_list_.reserve(files);
  }

  // False: the exact check found a clash (described in *what).
  bool file(std::uint64_t key, std::string_view* what) {
    if (!exact_) {
      file_list_.push_back(key);
      return true;
    }
    // A second insert of the same key means two files share one identity.
    if (!file_set_.insert(key).second) return *what = kSameName, false;
    if (directory_set_.contains(key)) return *what = kDirectoryConflict, false;
    return true;
  }
  // A repeated directory key is no clash here or in clashes(); only a file with the same key is.
  bool directory(std::uint64_t key) {
    if (!exact_) {
      directory_list_.push_back(key);
      return true;
    }
    if (file_set_.contains(key)) return false;
    directory_set_.insert(key);
    return true;
  }
  // Fast check only: whether any file key repeats or names a directory.
  bool clashes() {
    // Sorting puts equal file keys side by side. The walk below then steps whichever list has the
    // smaller key: files {3, 7} against directories {5, 7} pass 3, then 5, and meet at 7.
    std::sort(file_list_.begin(), file_list_.end());
    if (std::adjacent_find(file_list_.begin(), file_list_.end()) != file_list_.end()) return true;
    std::sort(directory_list_.begin(), directory_list_.end());
    for (auto f = file_list_.begin(), d = directory_list_.begin(); f != file_list_.end() && d != directory_list_.end();) {
      if (*f == *d) return true;
      if (*f < *d) {
        ++f;
      } else {
        ++d;
      }
    }
    return false;
  }

 private:
  bool exact_;
  IdSet file_set_;
  IdSet directory_set_;
  std::vector<std::uint64_t> file_list_;
  std::vector<std::uint64_t> directory_list_;
};

// One pass over the manifest files. With the fast check it gives back false
// instead of an error when any conflict or error (other than cancellation)
// turns up, so that the exact pass can report the first one.
PatcherResult<bool> select_pass(Generation& gen, PatchPlan& plan, const std::optional<matcher::PatchMatcher>& update_matcher,
                                std::uint64_t install_mask, std::uint64_t update_mask, bool exact) {
  const PatchManifestReader& reader = *gen.reader;
  const Manifest& manifest = reader.manifest();
  // Everything the pass fills is emptied first, because an exact pass may follow a fast one that
  // stopped halfway.
  gen.manifest_entries.clear();
  gen.target_files.clear();
  gen.target_directory_ids.clear();
  plan.selected_file_bytes = 0;
  ManifestPaths paths(reader);
  // Holds pointers into the manifest's own directories; should an id repeat, the last directory
  // with it is used.
  IdMap<const Directory*> directories = gen.keys.map<const Directory*>(manifest.directories.size());
  for (const Directory& dir : manifest.directories) directories[to_unsigned(dir.id)] = &dir;
  const bool check = gen.config.check_path_conflicts;
  ConflictCheck conflicts(gen, exact, check ? manifest.files.size() : 0, check ? manifest.directories.size() : 0);
  reserve_huge(gen.manifest_entries, manifest.files.size());
  reserve_huge(gen.target_files, manifest.files.size());
  gen.target_directory_ids.reserve(manifest.directories.size());
  // Cancellation is passed on even by the fast pass; any other error becomes false there, which
  // sends the caller to the exact pass.
  auto fail = [exact](PatcherError error) -> PatcherResult<bool> {
    if (exact || error.is<PatcherError::Cancelled>()) return std::unexpected(std::move(error));
    return false;
  };

  std::size_t symlink_directories = 0;
  std::string path;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
    const File& file = manifest.files[i];
    // An untagged file belongs to every installation; a tagged one needs at least one bit in
    // common with the mask.
    if (file.tags != 0 && (file.tags & install_mask) == 0) continue;
    if (file.name.empty()) continue;
    path.clear();
    if (auto built = paths.file_path(file.directory_id, file.name, path); !built) return fail(std::move(built.error()));
    if (file.is_symlink()) {
      if (auto safe = manifest_paths::check_symlink_target(path, *file.symlink_target); !safe) {
        return fail(std::move(safe.error()));
      }
    }
    const std::uint64_t p = path_id(path);
    // A path with id 0 skips the conflict check but still gets its entry below.
    if (check && p != 0) {
      std::string_view what;
      if (!conflicts.file(path_identity_key(path), &what)) return fail(conflict(path, what));
    }
    // Entered even if the file is not written now: the existing-files step treats rows without an
    // entry as unknown, and adds the installed size of entries left unselected to
    // selected_file_bytes.
    gen.manifest_entries.push_back(ManifestEntry{p, i, false});
    const bool tags_update = file.tags == 0 || (file.tags & update_mask) != 0;
    // Mode 0 wraps to a huge number, so flags 0 and 1 both pass; mode 1 gives 0 and passes only
    // flag 0; mode 2 gives 1 and passes flag 1 too.
    const bool mode_allows = gen.config.symlink_directory_mode - 1 >= std::uint64_t{file.is_symlink_directory};
    const bool pattern_allows = !update_matcher || update_matcher->MatchGlobPattern(std::string_view(path));
    if (tags_update && mode_allows && pattern_allows) {
      gen.manifest_entries.back().update_selected = true;
      gen.target_files.push_back(TargetFile{p, i, file.is_symlink_directory});
      if (file.is_symlink_directory != 0) ++symlink_directories;
      plan.selected_file_bytes += file.size;
    }
    // Climbs the parents for each installed file, selected for update or not. An id the manifest
    // does not list ends the climb without an error.
    for (std::int64_t d = file.directory_id; d != 0;) {
      if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
      auto found = directories.find(to_unsigned(d));
      if (found == directories.end()) break;
      const Directory& dir = *found->second;
      // A directory already in the set was climbed from before, parents included, so the rest is
      // skipped. This also ends the loop if parents form a cycle.
      if (!gen.target_directory_ids.insert(to_unsigned(dir.id)).second) break;
      if (check) {
        std::uint64_t r = 0;
        if (dir.id != 0 && !dir.name.empty()) {
          auto dir_path = paths.directory_path(dir.id);
          if (!dir_path) return fail(std::move(dir_path.error()));
          if (*dir_path != nullptr) r = path_identity_key(**dir_path);
        }
        // The error names the file whose climb reached the directory, not the earlier file holding
        // the same key.
        if (!conflicts.directory(r)) return fail(conflict(path, kDirectoryConflict));
      }
      d = dir.parent_id;
    }
  }
  // Must wait for the end of the loop, since a later file can bring in a directory that clashes
  // with an earlier file.
  if (!exact && check && conflicts.clashes()) return false;
  // EntryFinger searches these by path id and needs them ascending. Being stable, the sort keeps
  // equal ids in manifest order, so a lookup gives the first of them.
  stable_sort_by_path_id(gen.manifest_entries);
  // Targets with the flag set go last, both groups staying in manifest order; with none or only
  // such targets there is nothing to move.
  if (symlink_directories != 0 && symlink_directories != gen.target_files.size()) {
    std::stable_partition(gen.target_files.begin(), gen.target_files.end(),
                          [](const TargetFile& t) { return t.symlink_dir_flag == 0; });
  }
  return true;
}

}  // namespace

PatcherResult<void> select_target_files(Generation& gen, PatchPlan& plan) {
  log::Span span(log::Level::Info, "patcher::patch::planner::target_files", "PatchPlanner::FindTargetFiles",
                 {log::field("category", "cpu")});
  const PatchManifestReader& reader = *gen.reader;
  const std::uint64_t install_mask = reader.tag_mask(gen.config.install_tags);
  const std::uint64_t update_mask = reader.tag_mask(gen.config.update_tags);
  // Any update bit outside the install mask is refused: install 0b011 with update 0b100 leaves
  // 0b100, while update 0b001 leaves 0.
  if ((update_mask & ~install_mask) != 0) {
    return std::unexpected(PatcherError::invalid_state("Update tags must be a subset of install tags"));
  }
  std::optional<matcher::PatchMatcher> update_matcher;
  // Without patterns the matcher stays empty and the pass lets every path through.
  if (!gen.config.update_patterns.empty()) {
    auto globs = matcher::compile_patterns_lenient(gen.config.update_patterns, "patcher::matcher");
    // A count that differs from the configured one means the patterns did not compile one for one,
    // so planning stops instead of selecting by a different set.
    if (globs.size() != gen.config.update_patterns.size() || globs.empty()) {
      return std::unexpected(PatcherError::invalid_state("Error creating update pattern matcher"));
    }
    update_matcher.emplace(std::move(globs));
  }
  // The fast pass first; the exact pass only when it saw a problem.
  auto fast = select_pass(gen, plan, update_matcher, install_mask, update_mask, false);
  // Only cancellation arrives here as an error.
  if (!fast) return std::unexpected(std::move(fast.error()));
  if (*fast) return {};
  auto exact = select_pass(gen, plan, update_matcher, install_mask, update_mask, true);
  // An exact pass that ends without an error has filled the generation and the plan afresh, and
  // its result stands.
  if (!exact) return std::unexpected(std::move(exact.error()));
  return {};
}

}  // namespace patcher::patch::planner
