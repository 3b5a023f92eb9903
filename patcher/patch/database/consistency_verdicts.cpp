/*
 * Runs the consistency scan off the coroutine and turns its issues into one verifier error per
 * file. scan_chunk_consistency awaits ScanChunkConsistency, which hands the blocking scan to the
 * connection pool, then maps the result with verdicts_from_scan and logs the time and counts. A
 * failed scan returns before the mapping and the summary line.
 */
#include "patcher/patch/database/consistency_verdicts.hpp"

#include <chrono>

#include "patcher/patch/database/chunk_operations.hpp"
#include "patcher/patch/database/consistency_scan.hpp"

namespace patcher::patch::database {

namespace log = runtime::log;

ChunkConsistencyVerdicts verdicts_from_scan(const ChunkConsistencyScan& scan) {
  ChunkConsistencyVerdicts verdicts;
  verdicts.reserve(scan.issues.size());
  for (const auto& issue : scan.issues) {
    // The default covers both bad metadata and a chunk beyond the file size; only an overlap
    // carries its offset.
    PatchVerifierError verdict{verifier_error::TooManyChunksInDatabase{}};
    if (issue.kind == ChunkConsistencyIssueKind::Overlap) {
      // The cast keeps the value, since the exact query reports an overlap only for offsets of 0
      // or more.
      verdict = PatchVerifierError{verifier_error::OverlappingChunk{static_cast<std::uint64_t>(issue.offset)}};
    }
    verdicts.insert_or_assign(issue.path_id, std::move(verdict));
  }
  return verdicts;
}

boost::asio::awaitable<PatcherResult<ChunkConsistencyScan>> PatchDatabase::ScanChunkConsistency(
    std::optional<runtime::CancellationToken> token, std::shared_ptr<ChunkRowsHandoff> chunk_rows) const {
  if (token && token->is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  auto ctx = span_context(log::current(), chunk_operations::kTarget, "PatchDatabase::ScanChunkConsistency",
                          cpu_category());
  runtime::CancellationToken used = token.value_or(runtime::CancellationToken{});
  auto result = co_await sqlite_pool::run(
      *pool_, used,
      [chunk_rows = std::move(chunk_rows)](Connection& c, const runtime::CancellationToken& t) {
        // The scan gets a raw pointer; the shared_ptr captured by this lambda keeps the handoff
        // alive while it runs.
        return consistency_scan::execute(c, t, {.chunk_rows = chunk_rows.get()});
      },
      ctx);
  // A cancellation that arrives after the scan finished still wins, and the result is discarded.
  if (result && token && token->is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  co_return std::move(result);
}

boost::asio::awaitable<PatcherResult<ScanReport>> scan_chunk_consistency(const PatchDatabase& db,
                                                                        std::optional<runtime::CancellationToken> token) {
  auto started = std::chrono::steady_clock::now();
  auto scan = co_await db.ScanChunkConsistency(token);
  if (!scan) co_return std::unexpected(std::move(scan.error()));
  auto verdicts = verdicts_from_scan(*scan);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log::info("patcher::patch::verifier::chunk_consistency",
            fmt::format("Chunk consistency scanned in {:.1f} secs with {} chunks and {} inconsistent files", secs,
                        scan->chunk_count, verdicts.size()));
  co_return ScanReport{std::move(*scan), std::move(verdicts)};
}

}  // namespace patcher::patch::database
