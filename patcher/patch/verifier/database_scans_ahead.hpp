#pragma once
// DatabaseScansAhead: a verification's two database scans (its file rows and
// its chunk consistency) started before the verification, on the database
// it then gets, while other work runs (the release manifest loading). The
// verification takes them instead of scanning (VerifyContext) when they were
// made with its database and its settings. Only one verification may take
// them, before anything writes to the database.

#include <utility>  // before the asio headers, which use std::exchange
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/verifier/scan_tasks.hpp"
#include "patcher/patch/verifier/verify_types.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::verifier {

struct DatabaseScansAhead {
  const database::PatchDatabase* database = nullptr;  // what they read (compared, never used)
  bool collect_known_paths = false;
  bool exclude_unknown_paths = false;
  TaskSlot<PatcherResult<DatabaseScanResult>> files;
  TaskSlot<PatcherResult<ChunkConsistencyScanResult>> consistency;
  // Set once both scans have ended, taken or not; they hold the database
  // until then.
  std::shared_ptr<runtime::async::Completion<bool>> ended;

  // Starts both scans of `parameters`' database, as a verification with
  // these parameters would, under `token`, the file rows' blocking work on
  // `pool` (which must outlive the scans). The consistency scan offers the
  // chunk rows to `chunk_rows` when given.
  static std::shared_ptr<const DatabaseScansAhead> start(boost::asio::any_io_executor executor,
                                                         const VerifyParameters& parameters,
                                                         runtime::CancellationToken token, runtime::BlockingPool& pool,
                                                         std::shared_ptr<database::ChunkRowsHandoff> chunk_rows = {});

  bool matches(const VerifyParameters& parameters) const {
    return database != nullptr && database == parameters.database.get() &&
           collect_known_paths == parameters.collect_known_paths &&
           exclude_unknown_paths == parameters.exclude_unknown_paths;
  }
};

}  // namespace patcher::patch::verifier
