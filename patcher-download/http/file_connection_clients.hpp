#pragma once
// The two content clients built from the patcher's network configuration:
// the retrying one (manifests) and the direct one (the chunk engine, which
// retries whole batches itself).
//
// When the configured client cannot be built (an invalid user agent), a plain
// fallback client is used; it still keeps the connect limit, so a request
// cannot hang on an unreachable endpoint. Body stalls are caught by the
// engine whatever client is used.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/client_config.hpp"
#include "patcher-download/http/network_config.hpp"
#include "http/transport.hpp"

namespace patcher_download {

struct FileConnectionSettings {
  std::optional<std::uint64_t> pool_max_idle_per_host;
  std::string user_agent;
  std::optional<std::string> accept_encoding;
  std::chrono::milliseconds retry_min_interval{1000};
  std::chrono::milliseconds retry_max_interval{30000};
  std::chrono::milliseconds request_timeout{0};  // zero: none
  std::chrono::milliseconds connect_timeout{30000};
  std::optional<std::chrono::milliseconds> tcp_keepalive;
  std::optional<std::chrono::milliseconds> pool_idle_timeout;
  std::uint32_t max_retries = 3;
  bool tcp_nodelay = true;
  bool http1_only = true;
};

FileConnectionSettings settings_from_network_config(const PatcherNetworkConfig& config);

struct BuiltClientConfig {
  http_client::HttpClientConfig config;
  bool fallback = false;
};

// The configuration of the base client (or of the fallback).
BuiltClientConfig base_client_config(const FileConnectionSettings& settings);

std::shared_ptr<http_client::HttpTransport> build_direct_client(const FileConnectionSettings& settings);
// Aborts when the largest retry interval is below the smallest.
std::shared_ptr<http_client::HttpTransport> build_retrying_client(const FileConnectionSettings& settings);

}  // namespace patcher_download
