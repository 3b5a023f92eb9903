#pragma once
// The verifier's view of the scan: one verdict per inconsistent file, and the
// summary line it logs.

#include <utility>
#include <cstdint>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/patch_database.hpp"

namespace patcher::patch::database {

using ChunkConsistencyVerdicts = std::unordered_map<std::int64_t, PatchVerifierError>;

ChunkConsistencyVerdicts verdicts_from_scan(const ChunkConsistencyScan& scan);

// Scans, converts and logs "Chunk consistency scanned in ...".
struct ScanReport {
  ChunkConsistencyScan scan;
  ChunkConsistencyVerdicts verdicts;
};
boost::asio::awaitable<PatcherResult<ScanReport>> scan_chunk_consistency(const PatchDatabase& db,
                                                                        std::optional<runtime::CancellationToken> token);

}  // namespace patcher::patch::database
