// Target file selection: which manifest files belong to the installation
// (manifest entries) and which are written now (target files), with the
// path-conflict checks and the directories the selection needs.

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "patcher/matcher/patch_matcher.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::planner {

namespace log = runtime::log;

namespace {

PatcherError conflict(std::string_view path, std::string_view description) {
  return PatcherError::PathConflict{fmt::format("File {} has {}", path, description)};
}

constexpr std::string_view kSameName = "a conflict with another file of the same name";
constexpr std::string_view kDirectoryConflict = "a directory conflict with another file";

}  // namespace

PatcherResult<void> select_target_files(Generation& gen, PatchPlan& plan) {
  log::Span span(log::Level::Info, "patcher::patch::planner::target_files", "PatchPlanner::FindTargetFiles",
                 {log::field("category", "cpu")});
  const PatchManifestReader& reader = *gen.reader;
  const Manifest& manifest = reader.manifest();
  const std::uint64_t install_mask = reader.tag_mask(gen.config.install_tags);
  const std::uint64_t update_mask = reader.tag_mask(gen.config.update_tags);
  if ((update_mask & ~install_mask) != 0) {
    return std::unexpected(PatcherError::invalid_state("Update tags must be a subset of install tags"));
  }
  std::optional<matcher::PatchMatcher> update_matcher;
  if (!gen.config.update_patterns.empty()) {
    auto globs = matcher::compile_patterns_lenient(gen.config.update_patterns, "patcher::matcher");
    if (globs.size() != gen.config.update_patterns.size() || globs.empty()) {
      return std::unexpected(PatcherError::invalid_state("Error creating update pattern matcher"));
    }
    update_matcher.emplace(std::move(globs));
  }

  gen.manifest_entries.clear();
  gen.target_files.clear();
  gen.target_directory_ids.clear();
  plan.selected_file_bytes = 0;
  ManifestPaths paths(reader);
  IdMap<const Directory*> directories = gen.keys.map<const Directory*>(manifest.directories.size());
  for (const Directory& dir : manifest.directories) directories[to_unsigned(dir.id)] = &dir;
  IdSet file_keys = gen.keys.set(manifest.files.size());
  IdSet directory_keys = gen.keys.set(manifest.directories.size());
  gen.manifest_entries.reserve(manifest.files.size());
  gen.target_files.reserve(manifest.files.size());
  gen.target_directory_ids.reserve(manifest.directories.size());

  std::size_t symlink_directories = 0;
  std::string path;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
    const File& file = manifest.files[i];
    if (file.tags != 0 && (file.tags & install_mask) == 0) continue;
    if (file.name.empty()) continue;
    path.clear();
    if (auto built = paths.file_path(file.directory_id, file.name, path); !built) return std::unexpected(std::move(built.error()));
    if (file.is_symlink()) {
      if (auto safe = manifest_paths::check_symlink_target(path, *file.symlink_target); !safe) {
        return std::unexpected(std::move(safe.error()));
      }
    }
    const std::uint64_t p = path_id(path);
    if (gen.config.check_path_conflicts && p != 0) {
      const std::uint64_t key = path_identity_key(path);
      if (!file_keys.insert(key).second) return std::unexpected(conflict(path, kSameName));
      if (directory_keys.contains(key)) return std::unexpected(conflict(path, kDirectoryConflict));
    }
    gen.manifest_entries.push_back(ManifestEntry{p, i, false});
    const bool tags_update = file.tags == 0 || (file.tags & update_mask) != 0;
    const bool mode_allows = gen.config.symlink_directory_mode - 1 >= std::uint64_t{file.is_symlink_directory};
    const bool pattern_allows = !update_matcher || update_matcher->MatchGlobPattern(std::string_view(path));
    if (tags_update && mode_allows && pattern_allows) {
      gen.manifest_entries.back().update_selected = true;
      gen.target_files.push_back(TargetFile{p, i, file.is_symlink_directory});
      if (file.is_symlink_directory != 0) ++symlink_directories;
      plan.selected_file_bytes += file.size;
    }
    for (std::int64_t d = file.directory_id; d != 0;) {
      if (gen.cancelled()) return std::unexpected(PatcherError::cancelled());
      auto found = directories.find(to_unsigned(d));
      if (found == directories.end()) break;
      const Directory& dir = *found->second;
      if (!gen.target_directory_ids.insert(to_unsigned(dir.id)).second) break;
      if (gen.config.check_path_conflicts) {
        std::uint64_t r = 0;
        if (dir.id != 0 && !dir.name.empty()) {
          auto dir_path = paths.directory_path(dir.id);
          if (!dir_path) return std::unexpected(std::move(dir_path.error()));
          if (*dir_path != nullptr) r = path_identity_key(**dir_path);
        }
        if (file_keys.contains(r)) return std::unexpected(conflict(path, kDirectoryConflict));
        directory_keys.insert(r);
      }
      d = dir.parent_id;
    }
  }
  std::sort(gen.manifest_entries.begin(), gen.manifest_entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path_id < b.path_id; });
  if (symlink_directories != 0 && symlink_directories != gen.target_files.size()) {
    std::stable_partition(gen.target_files.begin(), gen.target_files.end(),
                          [](const TargetFile& t) { return t.symlink_dir_flag == 0; });
  }
  return {};
}

}  // namespace patcher::patch::planner
