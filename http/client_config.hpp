#pragma once
// The transport settings every content client is built from, and the
// patcher's network configuration they come from.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace patcher_download {

struct RetrySettings {
  std::chrono::milliseconds min_interval{1000};
  std::chrono::milliseconds max_interval{30000};
  std::uint32_t max_retries = 3;
};

struct HttpClientConfig {
  bool allow_http2 = true;
  // Certificate trust: the compiled-in roots first, then the operating
  // system's store. The store is the system's default bundle unless a file is
  // named here (machines with their own trust anchors, and tests).
  bool platform_tls = true;
  std::optional<std::filesystem::path> os_trust_store_file;
  // Replaces the compiled-in roots with the certificates of a PEM file
  // (tests that need a root they hold the key of).
  std::optional<std::filesystem::path> bundled_roots_file;
  std::optional<std::string> user_agent;
  std::optional<std::string> accept_encoding;
  std::chrono::milliseconds connect_timeout{30000};
  std::optional<std::chrono::milliseconds> tcp_keepalive = std::chrono::seconds(15);
  std::optional<std::chrono::milliseconds> request_timeout;  // none: no whole-request limit
  std::optional<std::uint64_t> pool_max_idle_per_host;  // 0: connections are not kept
  std::optional<std::chrono::milliseconds> pool_idle_timeout;  // none: libcurl's default
  bool tcp_nodelay = true;
  std::uint32_t max_redirects = 10;
  std::optional<RetrySettings> retry;
};

// The fields of the patcher's network configuration the download side reads,
// with the defaults the agent sets.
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
