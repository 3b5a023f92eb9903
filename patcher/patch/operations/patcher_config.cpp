/*
 * Builds each component's settings from the one record, raising some counts that are too low on
 * the way. A call builds a fresh value and leaves the record as it is, so the helpers can be
 * called in any order, and a field not assigned here keeps the default of its target type. The
 * environment is looked up again at each call that uses it, not stored.
 */
#include "patcher/patch/operations/patcher_config.hpp"

#include <algorithm>
#include <thread>

#include "patcher/patch/download/download_settings.hpp"

namespace patcher::patch::updater {

ManifestDownloaderSettings PatcherConfig::manifest_downloader() const {
  ManifestDownloaderSettings s;
  s.public_key = manifest_public_key;
  s.initial_retry_delay_secs = manifest_retry_first_delay_secs;
  s.max_retry_delay_secs = manifest_retry_max_delay_secs;
  s.retry_count = std::max(manifest_retry_count, 0);
  s.size_limit = manifest_size_limit;
  // The transport gets its own retry limits from the network group, apart from the manifest_retry
  // values above.
  s.transport_retry_min_interval = network.retry_min_interval;
  s.transport_retry_max_interval = network.retry_max_interval;
  s.transport_max_retries = network.max_retries;
  s.file_system = file_system;
  return s;
}

executor::ExecutorConfig PatcherConfig::executor() const {
  executor::ExecutorConfig c;
  c.max_slice_size = max_slice_size;
  c.file_retry_min_delay_secs = file_retry_first_delay_secs;
  c.file_retry_max_delay_secs = file_retry_max_delay_secs;
  c.file_retry_max_retries = std::max(file_retry_count, 0);
  // The explicit type is needed because the literal 1 is an int, and std::max could not deduce one
  // type from both arguments.
  c.max_concurrent_requests = std::max<std::uint64_t>(max_concurrent_requests, 1);
  return c;
}

planner::PlannerSettings PatcherConfig::planner() const {
  planner::PlannerSettings s;
  s.max_slice_size = max_slice_size;
  s.timestamp_granularity_ns = timestamp_granularity_ns;
  return s;
}

executor::chunk_download_queue::ChunkQueueConfig PatcherConfig::chunk_queue() const {
  executor::chunk_download_queue::ChunkQueueConfig c;
  c.max_queue_bytes = network.max_queue_bytes;
  c.low_queue_bytes = network.low_queue_bytes;
  c.batch_limits.max_batch_bytes = network.max_batch_bytes;
  c.batch_limits.max_batch_ranges = network.max_batch_ranges;
  c.batch_limits.max_range_gap_bytes = network.max_range_gap_bytes;
  c.batch_concurrency = network.batch_concurrency;
  c.backoff = {network.retry_initial_backoff_secs, network.retry_max_backoff_secs};
  c.max_retries = network.batch_retries;
  c.settings = load_download_settings(env);
  return c;
}

patcher_download::DownloadEngineSettings PatcherConfig::download_engine() const {
  patcher_download::DownloadEngineSettings s;
  s.max_in_flight = std::max<std::uint64_t>(max_concurrent_requests, 1);
  // A timeout of 12 s is passed on; 0 or less clears the field, so that no default limit of the
  // settings type stays in force.
  if (network.body_stall_timeout.count() > 0) {
    s.stall_timeout = network.body_stall_timeout;
  } else {
    s.stall_timeout.reset();
  }
  return s;
}

std::uint64_t PatcherConfig::decompress_concurrency() const {
  // The local keeps the string alive while its c_str() pointer is in use; an unset variable is
  // passed as null.
  const auto value = env("patcher_DECOMPRESS_CONCURRENCY");
  return patcher_download::parse_decompress_concurrency(value ? value->c_str() : nullptr);
}

database::DatabaseOpenOptions PatcherConfig::database_open_options() const {
  auto options = database_options;
  options.file_system = file_system;
  return options;
}

repairer::IoRetryPolicy PatcherConfig::file_retry() const {
  return repairer::IoRetryPolicy::from_settings(file_retry_count, file_retry_first_delay_secs, file_retry_max_delay_secs);
}

std::uint64_t PatcherConfig::repair_concurrency() const {
  // hardware_concurrency() may return 0 when the count is unknown, so 0 can arrive as the last
  // argument.
  return repairer::rechunk_concurrency(worker_concurrency, min_worker_concurrency, std::thread::hardware_concurrency());
}

}  // namespace patcher::patch::updater
