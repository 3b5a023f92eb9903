#pragma once
// The verifier's inputs and output.
//
// VerifyParameters and VerifyContext are owned by the caller and read-only
// for the call; the scans take copies (shared handles, so the database and
// the manifest stay alive while a scan runs). The caller owns everything in
// the VerificationResult.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "platform/file_system/directory_lister.hpp"
#include "patcher/patch/verifier/scan_records.hpp"
#include "patcher/patch/verifier/scan_string_table.hpp"
#include "runtime/blocking_pool.hpp"

namespace patcher::patch::verifier {

class ListingAhead;
struct DatabaseScansAhead;

struct PathPattern {
  std::string pattern;
  std::uint32_t reserved32 = 0;
  std::uint16_t reserved16 = 0;
};

struct VerifyParameters {
  std::filesystem::path install_root;
  std::vector<std::string> selected_tags;
  std::vector<PathPattern> exclude_patterns;
  std::vector<PathPattern> unknown_exclude_patterns;
  std::shared_ptr<database::PatchDatabase> database;
  std::shared_ptr<const PatchManifestReader> manifest;
  bool exclude_unknown_paths = false;
  bool collect_known_paths = false;
  bool correct_path_case = false;
  bool check_chunk_consistency = false;
  bool tolerate_scan_errors = false;
  bool check_executable_bit = false;
};

struct VerifyContext {
  std::shared_ptr<events::EventEmitter> event_emitter;
  // Runs the scans' blocking work; must outlive the call.
  runtime::BlockingPool* blocking_pool = nullptr;
  // The file system the scan reads; the POSIX one when null.
  std::shared_ptr<platform::DirectoryLister> lister;
  // The install listed ahead of this verification (see listing_ahead.hpp):
  // read instead of `lister` once its listing has ended.
  std::shared_ptr<ListingAhead> listed_ahead;
  // The database scans started ahead of this verification (see
  // database_scans_ahead.hpp): taken instead of scanning when they match.
  std::shared_ptr<const DatabaseScansAhead> database_scans_ahead;
  std::shared_ptr<void> passthrough_object;
  std::shared_ptr<void> passthrough_handle;
  bool keep_database_snapshot = false;
};

struct ManifestFileRef {
  std::int64_t path_id = 0;
  std::uint64_t file_index = 0;
  bool operator==(const ManifestFileRef&) const = default;
};

// The known path-id sets are filled with `collect_known_paths`, all but
// `database_directory_ids` (which the classification reads) only when
// `exclude_unknown_paths` uses them too.
struct ManifestScanResult {
  std::vector<ManifestFileRef> selected_files;  // by unsigned path id
  PathIdSet manifest_file_ids;
  PathIdSet manifest_directory_ids;
};

struct DatabaseScanResult {
  std::vector<database::FileRow> files;  // by unsigned path id
  PathIdSet database_file_ids;
  PathIdSet database_directory_ids;
};

using ChunkConsistencyScanResult = std::unordered_map<std::int64_t, PatchVerifierError>;

struct DatabaseSnapshot {
  std::weak_ptr<database::PatchDatabase> database;
  std::shared_ptr<const std::vector<database::FileRow>> files;
};

struct VerificationResult {
  std::vector<ScannedFile> files;
  std::vector<ScannedDirectory> directories;
  std::vector<std::string> file_strings;
  std::vector<std::string> directory_strings;
  std::vector<ManifestFileRef> manifest_index;
  std::vector<std::int64_t> missing_files;
  std::vector<std::int64_t> inconsistent_files;  // one entry per failed check
  std::vector<std::int64_t> extra_files;
  std::vector<std::int64_t> extra_directories;
  PathIdSet excluded_paths;
  double exclusion_cpu_seconds = 0;
  std::optional<DatabaseSnapshot> database_snapshot;

  bool clean() const {
    return missing_files.empty() && inconsistent_files.empty() && extra_files.empty() && extra_directories.empty();
  }
};

// The 64-bit tag mask of the selected tag names (a later tag of the same
// name wins; unknown names and ids outside 1-64 add nothing).
std::uint64_t selected_tag_mask(const std::vector<Tag>& tags, const std::vector<std::string>& selected);
inline bool tag_selected(std::uint64_t file_tags, std::uint64_t mask) { return file_tags == 0 || (file_tags & mask) != 0; }

// UTC text of nanoseconds since 1970 ("1970-01-01T00:00:00.000000000Z");
// negative values count as 0.
std::string nanos_to_civil_time(std::int64_t nanos);
// The same for a file time (100 ns ticks since 1601); before 1970 gives 1970.
std::string file_time_to_civil_time(std::int64_t file_time);

}  // namespace patcher::patch::verifier
