#pragma once
// The manifest, database and chunk-consistency scans of a verification. Each
// is one pass that returns its result or an error and keeps no state.

#include <utility>  // before the asio headers, which use std::exchange
#include <boost/asio/awaitable.hpp>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/verifier/verify_types.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::verifier {

// Synchronous; run on the blocking pool. Checks the token before each file.
PatcherResult<ManifestScanResult> ScanManifest(const VerifyParameters& parameters,
                                               const std::optional<runtime::CancellationToken>& token);

// With a pool, the rows are made into the result on it (off the caller's
// thread); without, in place.
boost::asio::awaitable<PatcherResult<DatabaseScanResult>> ScanDatabase(VerifyParameters parameters,
                                                                       std::optional<runtime::CancellationToken> token,
                                                                       runtime::BlockingPool* pool = nullptr);

// With `chunk_rows`, the planner's chunk rows are offered there as the scan
// reads them (database::ChunkRowsHandoff).
boost::asio::awaitable<PatcherResult<ChunkConsistencyScanResult>> ScanChunkConsistency(
    std::shared_ptr<database::PatchDatabase> database, std::optional<runtime::CancellationToken> token,
    std::shared_ptr<database::ChunkRowsHandoff> chunk_rows = {});

}  // namespace patcher::patch::verifier
