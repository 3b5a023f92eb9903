#pragma once
// PatchRepairer: brings an install's patch database back in line with the
// files on disk after a verification found differences. A partial repair
// rebuilds the rows of the flagged files by rechunking them; a full repair
// purges the database and rebuilds every file. Both delete from disk what
// neither the manifest nor the database claims, and commit all database
// changes in one transaction.
//
// The repairer record and the settings are built by the caller and borrowed
// for the call; the caller moves its database handle in (a purge needs sole
// ownership) and takes it back afterwards.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "patcher/patch/repairer/path_deletion.hpp"
#include "patcher/patch/repairer/rechunker.hpp"
#include "patcher/patch/verifier/verify_types.hpp"
#include "runtime/blocking_pool.hpp"

namespace patcher::patch::repairer {

inline constexpr std::string_view kRepairerTarget = "patcher::patch::repairer";

using BeginRepairProgress = std::function<void(std::uint64_t bytes, std::uint64_t files, std::uint64_t deletions)>;

struct PatchRechunkerJob {
  std::shared_ptr<events::EventEmitter> event_emitter;
  std::shared_ptr<const JobInterface> job_interface;
};

struct RepairSettings {
  IoRetryPolicy io_retry;
  PatchRechunkerJob job;
  database::DatabaseOpenOptions database_setting;
  double retry_min_delay_seconds = 0;
  double retry_max_delay_seconds = 0;
  std::int32_t retry_count = 0;
  std::uint64_t rechunk_concurrency = 1;
  // Runs the rechunk jobs; must outlive the call.
  runtime::BlockingPool* blocking_pool = nullptr;
  // Waits between deletion and purge attempts; a timer when null.
  RetrySleeper* sleeper = nullptr;
  // Where deletions go; must outlive the call.
  platform::FileSystem* file_system = &platform::posix_file_system();
};

struct PatchRepairer {
  std::string install_root;
  verifier::VerificationResult verification;
  std::shared_ptr<database::PatchDatabase> database;
  std::shared_ptr<const PatchManifestReader> manifest;
  std::shared_ptr<const BeginRepairProgress> begin_repair_progress;
  bool full_repair = false;
  bool verify_flag = false;

  static boost::asio::awaitable<PatcherResult<void>> Repair(PatchRepairer& repairer, const RepairSettings& settings,
                                                            runtime::CancellationToken token);
  static boost::asio::awaitable<PatcherResult<void>> RebuildDatabase(const RepairSettings& settings,
                                                                     PatchRepairer& repairer,
                                                                     runtime::CancellationToken token);
  static boost::asio::awaitable<PatcherResult<void>> purge_database(database::PatchDatabase& database,
                                                                    const RepairSettings& settings,
                                                                    runtime::CancellationToken token);
};

}  // namespace patcher::patch::repairer
