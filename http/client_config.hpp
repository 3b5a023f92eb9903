#pragma once
// The settings every HTTP client is built from.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace http_client {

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

}  // namespace http_client
