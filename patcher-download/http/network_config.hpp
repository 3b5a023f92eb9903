#pragma once
// The fields of the patcher's network configuration the download side reads,
// with the defaults the agent sets; the file-connection clients are built
// from them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace patcher_download {

struct PatcherNetworkConfig {
  std::uint64_t max_queue_bytes = 268435456;
  std::uint64_t low_queue_bytes = 67108864;
  std::uint64_t batch_concurrency = 24;
  std::uint64_t max_batch_bytes = 8388608;
  std::uint64_t max_batch_ranges = 64;
  std::uint64_t max_range_gap_bytes = 128;
  double retry_initial_backoff_secs = 1.0;
  double retry_max_backoff_secs = 30.0;
  std::uint32_t batch_retries = 3;
  std::chrono::milliseconds body_stall_timeout{12000};
  std::optional<std::uint64_t> pool_max_idle_per_host = 64;
  std::string user_agent = "OrvalindeNetwork/1.0.0";
  std::optional<std::string> accept_encoding;
  std::chrono::milliseconds retry_min_interval{1000};
  std::chrono::milliseconds retry_max_interval{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::optional<std::chrono::milliseconds> tcp_keepalive = std::chrono::seconds(60);
  std::optional<std::chrono::milliseconds> pool_idle_timeout;
  std::uint32_t max_retries = 3;
  bool tcp_nodelay = true;
  bool http1_only = true;
  std::int32_t request_timeout_secs = -1;
};

}  // namespace patcher_download
