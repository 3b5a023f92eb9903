/*
 * Collects what a verification compares the disk with: the manifest's selected files, the
 * database's rows, and the files whose chunk rows are inconsistent. Paths are reduced to stored
 * path ids, and both file lists come back sorted by them as unsigned numbers, which binary
 * searches such as the one in report_of rely on. Sets of known paths are filled only when the
 * parameters ask for them. A cancellation that a scan notices ends it with an error, not with a
 * partial result.
 */
#include "patcher/patch/verifier/scans.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "patcher/patch/database/planner_reads.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/verifier/log_target.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace patcher::patch::verifier {
namespace lg = runtime::log;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string enumerate_context() { return PatchVerifierError{verifier_error::EnumerateDatabaseFiles{}}.to_string(); }

// The known path-id sets serve the exclusion of unknown paths; without it
// only the database's directory ids are read (by the classification). The
// others are released unread before the verification returns, and each
// costs a hash insertion per path.
bool unknown_path_sets(const VerifyParameters& p) { return p.collect_known_paths && p.exclude_unknown_paths; }

}  // namespace

std::uint64_t selected_tag_mask(const std::vector<Tag>& tags, const std::vector<std::string>& selected) {
  if (selected.empty()) return 0;
  // When two tags share a name, the later one counts.
  std::unordered_map<std::string, std::uint8_t> by_name;
  for (const Tag& t : tags)
    if (!t.name.empty()) by_name.insert_or_assign(t.name, t.id);
  std::uint64_t mask = 0;
  for (const std::string& name : selected) {
    auto it = by_name.find(name);
    // Tag ids 1 to 64 map to bits 0 to 63. An id of 0 or above 64 has no bit, and the shift would
    // be undefined for it. Selecting the tags with ids 1 and 3 gives the mask 5.
    if (it == by_name.end() || it->second == 0 || it->second > 64) continue;
    mask |= std::uint64_t{1} << (it->second - 1);
  }
  return mask;
}

PatcherResult<ManifestScanResult> ScanManifest(const VerifyParameters& parameters,
                                               const std::optional<runtime::CancellationToken>& token) {
  ManifestScanResult result;
  // Without a loaded manifest the scan succeeds with empty lists; that is not an error.
  if (!parameters.manifest || !parameters.manifest->is_loaded()) return result;
  lg::Span span(lg::Level::Info, kTarget, "PatchVerifier::ScanManifest", {lg::field("category", "cpu")});
  const auto start = std::chrono::steady_clock::now();
  const Manifest& m = parameters.manifest->manifest();
  const std::uint64_t mask = selected_tag_mask(m.tags, parameters.selected_tags);
  ManifestPaths paths(*parameters.manifest);
  const bool known_sets = unknown_path_sets(parameters);
  std::string path;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    if (token && token->is_cancelled()) return std::unexpected(PatcherError::cancelled());
    const File& f = m.files[i];
    if (f.name.empty()) continue;
    const bool selected = tag_selected(f.tags, mask);
    // A file outside the selection is still a known path, so its path is built when the sets are
    // wanted. Otherwise the work is skipped.
    if (!selected && !known_sets) continue;
    // One buffer serves the whole loop, which spares an allocation per path.
    path.clear();
    if (auto built = paths.file_path(f.directory_id, f.name, path); !built) return std::unexpected(std::move(built.error()));
    const std::int64_t id = stored_path_id(path);
    if (known_sets) result.manifest_file_ids.insert(id);
    // The second value is the file's place in the manifest's list; report_of uses it to get from
    // an id back to the file.
    if (selected) result.selected_files.push_back({id, i});
  }
  if (known_sets) {
    for (const Directory& d : m.directories) {
      if (d.id == 0 || d.name.empty()) continue;
      path.clear();
      // A directory's path is built as a file's is, from its parent and its own name.
      if (auto built = paths.file_path(d.parent_id, d.name, path); !built) return std::unexpected(std::move(built.error()));
      result.manifest_directory_ids.insert(stored_path_id(path));
    }
  }
  // Files with equal ids keep the manifest's order. As unsigned numbers, negative stored ids come
  // after the non-negative ones.
  std::stable_sort(result.selected_files.begin(), result.selected_files.end(),
                   [](const ManifestFileRef& a, const ManifestFileRef& b) { return path_id_less(a.path_id, b.path_id); });
  lg::info(kTarget, fmt::format("Release manifest scanned in {:.1f} secs with {} files selected", seconds_since(start),
                                result.selected_files.size()));
  return result;
}

namespace {

// The database scan's result from the rows read (blocking work).
PatcherResult<DatabaseScanResult> scan_rows(const VerifyParameters& parameters, std::vector<database::FileRow> rows,
                                            const std::optional<runtime::CancellationToken>& token) {
  DatabaseScanResult result;
  const bool known_sets = unknown_path_sets(parameters);
  for (const database::FileRow& row : rows) {
    if (token && token->is_cancelled())
      return std::unexpected(PatcherError::with_context(enumerate_context(), PatcherError::cancelled()));
    if (!parameters.collect_known_paths) continue;
    if (known_sets) result.database_file_ids.insert(row.path_id);
    std::string_view p = row.path;
    while (auto parent = path_parent(p)) {
      // A directory already in the set brought its ancestors with it, so the climb can stop: after
      // "a/b/x" has added "a/b" and "a", the row "a/b/y" ends at its first parent.
      if (!result.database_directory_ids.insert(stored_path_id(*parent)).second) break;
      p = *parent;
    }
  }
  // The rows themselves are taken whole, not moved one by one.
  result.files = std::move(rows);
  sort_by_path_id(result.files);
  return result;
}

}  // namespace

// The parameters are taken by value because this coroutine can run as a task of its own, and its
// frame then keeps them alive across the suspensions.
boost::asio::awaitable<PatcherResult<DatabaseScanResult>> ScanDatabase(VerifyParameters parameters,
                                                                       std::optional<runtime::CancellationToken> token,
                                                                       runtime::BlockingPool* pool) {
  lg::Span span(lg::Level::Info, kTarget, "PatchVerifier::ScanDatabase", {lg::field("category", "cpu")});
  const auto start = std::chrono::steady_clock::now();
  if (!parameters.database)
    co_return std::unexpected(PatcherError::invalid_state(PatchVerifierError{verifier_error::DatabaseNull{}}.to_string()));
  // Without a token from the caller, a fresh one is passed that nothing here cancels.
  auto rows = co_await database::planner_reads::enumerate_files_with_canceler(*parameters.database,
                                                                             token.value_or(runtime::CancellationToken{}));
  if (!rows) co_return std::unexpected(PatcherError::with_context(enumerate_context(), std::move(rows.error())));
  // A placeholder, as the type has to hold either a result or an error. Both branches below
  // replace it or return.
  PatcherResult<DatabaseScanResult> scanned = std::unexpected(PatcherError::cancelled());
  if (pool == nullptr) {
    scanned = scan_rows(parameters, std::move(*rows), token);
  } else {
    // Hashing every row's parents and sorting the rows takes milliseconds
    // that the run loop's thread, scanning the install meanwhile, needs.
    auto done = co_await runtime::run_blocking(
        *pool, token.value_or(runtime::CancellationToken{}),
        [&parameters, rows = std::move(*rows), token](const runtime::CancellationToken&) mutable {
          return scan_rows(parameters, std::move(rows), token);
        });
    if (!done) co_return std::unexpected(PatcherError::with_context(enumerate_context(), PatcherError::cancelled()));
    scanned = std::move(*done);
  }
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  DatabaseScanResult result = std::move(*scanned);
  lg::info(kTarget,
           fmt::format("Patch database scanned in {:.1f} secs with {} files", seconds_since(start), result.files.size()));
  co_return result;
}

boost::asio::awaitable<PatcherResult<ChunkConsistencyScanResult>> ScanChunkConsistency(
    std::shared_ptr<database::PatchDatabase> database, std::optional<runtime::CancellationToken> token,
    std::shared_ptr<database::ChunkRowsHandoff> chunk_rows) {
  lg::Span span(lg::Level::Info, "patcher::patch::verifier::chunk_consistency", "PatchVerifier::ScanChunkConsistency",
                {lg::field("category", "cpu")});
  const auto start = std::chrono::steady_clock::now();
  if (token && token->is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  auto scan = co_await database->ScanChunkConsistency(token, std::move(chunk_rows));
  if (!scan) co_return std::unexpected(std::move(scan.error()));
  // Checked again, since cancellation may arrive while the database is being read; the findings
  // are then not built.
  if (token && token->is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  ChunkConsistencyScanResult findings;
  // A file has one finding, and a later issue replaces an earlier one: with overlaps at offsets
  // 100 and then 900, the entry names 900 and the file counts once.
  for (const database::ChunkConsistencyIssue& issue : scan->issues) {
    if (issue.kind == database::ChunkConsistencyIssueKind::Overlap) {
      findings.insert_or_assign(issue.path_id, PatchVerifierError{verifier_error::OverlappingChunk{
                                                   static_cast<std::uint64_t>(issue.offset)}});
    } else {
      // Any kind other than Overlap is reported this way, without an offset.
      findings.insert_or_assign(issue.path_id, PatchVerifierError{verifier_error::TooManyChunksInDatabase{}});
    }
  }
  lg::info("patcher::patch::verifier::chunk_consistency",
           fmt::format("Chunk consistency scanned in {:.1f} secs with {} chunks and {} inconsistent files",
                       seconds_since(start), scan->chunk_count, findings.size()));
  co_return findings;
}

}  // namespace patcher::patch::verifier
