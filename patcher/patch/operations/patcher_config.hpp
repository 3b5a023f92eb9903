#pragma once
// PatcherConfig: the one configuration record of the patcher, built once by
// its owner (the agent, patcher_tool) and copied into every operation. The
// fields are grouped by the component that reads them; the helpers turn a
// group into that component's own settings type.
//
// Time limits: where two descriptions of the same client disagree, the
// stricter limit is kept: manifest requests end after 60 s in all (rather
// than no limit); the connect limit is 30 s and the body stall limit of
// chunk downloads 12 s. Chunk batches have no whole-request limit: the
// stall limit ends a dead transfer, and a slow one keeps going.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patcher-download/engine/types.hpp"
#include "patcher-download/http/network_config.hpp"
#include "patcher/patch/database/open_options.hpp"
#include "patcher/patch/download/chunk_download_queue/queue.hpp"
#include "patcher/patch/executor/progress/patch_progress.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"
#include "patcher/patch/release/manifest_downloader/downloader.hpp"
#include "patcher/patch/planner/planner.hpp"
#include "patcher/patch/repairer/retry_policy.hpp"
#include "platform/environment.hpp"
#include "platform/file_system/file_system.hpp"

namespace patcher::patch::updater {

struct PatcherConfig {
  // The patcher's owner, for logs ("duskline", "patcher_tool").
  std::string name = "duskline";

  // Manifests. Without a key no manifest is accepted for a patch.
  std::optional<std::vector<std::uint8_t>> manifest_public_key;
  double manifest_retry_first_delay_secs = 0.5;
  double manifest_retry_max_delay_secs = 3.0;
  std::int32_t manifest_retry_count = 3;  // negative: 0
  std::uint64_t manifest_size_limit = manifest_downloader::kDefaultSizeLimit;  // 0: none
  std::int32_t manifest_request_timeout_secs = 60;  // 0 or less: none

  // Network (clients of manifests and chunks, the chunk download queue).
  patcher_download::PatcherNetworkConfig network;

  // Patch database (its file_system is replaced by the one below; see
  // database_open_options).
  database::DatabaseOpenOptions database_options;

  // File operations: database deletion, the executor's file opens, repairs.
  double file_retry_first_delay_secs = 0.5;
  double file_retry_max_delay_secs = 3.0;
  std::int32_t file_retry_count = 3;  // negative: 0

  // Progress weighting.
  executor::ProgressConfig progress;

  // Planner.
  std::uint64_t max_slice_size = 8388608;  // 0: no limit
  std::uint64_t timestamp_granularity_ns = 1;

  // Execution and repair.
  std::uint64_t max_concurrent_requests = 24;  // 0 is taken as 1
  std::uint8_t worker_concurrency = 0;         // 0: automatic
  std::uint8_t min_worker_concurrency = 8;
  std::uint64_t blocking_threads = 64;

  // The environment the diagnostic and tuning settings are read from.
  platform::EnvLookup env = platform::process_environment();
  // Where every component's file operations go; outlives every operation.
  platform::FileSystem* file_system = &platform::posix_file_system();

  // Chunk caches; the system's temporary directory when absent.
  std::optional<std::filesystem::path> chunk_cache_directory;

  // Derived settings of the components.
  database::DatabaseOpenOptions database_open_options() const;
  ManifestDownloaderSettings manifest_downloader() const;
  executor::ExecutorConfig executor() const;
  planner::PlannerSettings planner() const;
  executor::chunk_download_queue::ChunkQueueConfig chunk_queue() const;
  patcher_download::DownloadEngineSettings download_engine() const;
  // Chunks the download engine decompresses at once (patcher_DECOMPRESS_CONCURRENCY).
  std::uint64_t decompress_concurrency() const;
  repairer::IoRetryPolicy file_retry() const;
  // The repairer's concurrent rechunk jobs.
  std::uint64_t repair_concurrency() const;
};

}  // namespace patcher::patch::updater
