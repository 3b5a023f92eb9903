/*
 * Turns the path ids of a verification result into readable paths, sorted and without duplicates.
 * A file id is looked up in turn among the scanned files, the rows of the database snapshot and
 * the manifest index, and falls back to a text made of the id itself. Directories are named from
 * the scan, or else by id. The result is only read, and the report holds copies of the texts.
 */
#include "patcher/patch/verifier/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/verifier/path_builders.hpp"

namespace patcher::patch::verifier {

namespace {

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace

VerificationReport report_of(const VerificationResult& r, const PatchManifestReader* manifest) {
  DirectoryPathMemo memo;
  std::unordered_map<std::int64_t, const ScannedFile*> scanned;
  // emplace keeps the first record of an id. The map holds pointers into the result, which
  // outlives it.
  for (const auto& f : r.files) scanned.emplace(f.path_id, &f);
  std::unordered_map<std::int64_t, const std::string*> stored;
  if (r.database_snapshot && r.database_snapshot->files) {
    for (const auto& row : *r.database_snapshot->files) stored.emplace(row.path_id, &row.path);
  }
  std::optional<ManifestPaths> paths;
  // Printed as unsigned, so a negative stored id shows no minus sign: -1 gives "(path id
  // FFFFFFFFFFFFFFFF)".
  const auto unnamed = [](std::int64_t id) { return fmt::format("(path id {:016X})", static_cast<std::uint64_t>(id)); };
  const auto file_path = [&](std::int64_t id) {
    if (auto it = scanned.find(id); it != scanned.end()) {
      if (auto path = scan_file_path(it->second->parent_id, it->second->name, r.directories, r.file_strings,
                                     r.directory_strings, memo)) {
        return *path;
      }
    }
    if (auto it = stored.find(id); it != stored.end()) return *it->second;
    if (manifest != nullptr && manifest->is_loaded() && manifest->files() != nullptr) {
      // Sorted by path id, as the verification looks files up in it.
      auto ref = std::lower_bound(r.manifest_index.begin(), r.manifest_index.end(), id,
                                  [](const ManifestFileRef& m, std::int64_t v) { return path_id_less(m.path_id, v); });
      // lower_bound stops at the first id not below the wanted one, which may be another id or the
      // end. The file index is checked too before it is used on the manifest's list.
      if (ref != r.manifest_index.end() && ref->path_id == id && ref->file_index < manifest->files()->size()) {
        // Built for the first id that needs it and then reused, so a report without such ids
        // spares the work.
        if (!paths) paths.emplace(*manifest);
        if (auto path = paths->file_path((*manifest->files())[ref->file_index])) return *path;
      }
    }
    return unnamed(id);
  };
  VerificationReport out;
  for (const auto id : r.missing_files) out.missing_files.push_back(file_path(id));
  for (const auto id : r.inconsistent_files) out.inconsistent_files.push_back(file_path(id));
  for (const auto id : r.extra_files) out.extra_files.push_back(file_path(id));
  for (const auto id : r.extra_directories) {
    out.extra_directories.push_back(scan_directory_path(id, r.directories, r.directory_strings, memo).value_or(unnamed(id)));
  }
  out.missing_files = sorted_unique(std::move(out.missing_files));
  out.inconsistent_files = sorted_unique(std::move(out.inconsistent_files));
  out.extra_files = sorted_unique(std::move(out.extra_files));
  out.extra_directories = sorted_unique(std::move(out.extra_directories));
  return out;
}

}  // namespace patcher::patch::verifier
