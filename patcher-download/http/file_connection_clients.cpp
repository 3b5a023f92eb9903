/*
 * Builds HTTP transports from the patcher's settings in three steps. The network configuration is
 * copied into FileConnectionSettings, base_client_config turns that into a transport
 * configuration, and one of the two builders creates the transport. Both builders share the middle
 * step, so they differ only in the retry settings that the retrying one adds. Neither passes on
 * the fallback flag, so a caller who needs it must call base_client_config directly.
 */
#include "patcher-download/http/file_connection_clients.hpp"

#include <algorithm>
#include <cstdlib>

#include "http/header_value.hpp"
#include "runtime/log.hpp"

namespace patcher_download {
FileConnectionSettings settings_from_network_config(const PatcherNetworkConfig& c) {
  FileConnectionSettings s;
  s.pool_max_idle_per_host = c.pool_max_idle_per_host;
  s.user_agent = c.user_agent;
  s.accept_encoding = c.accept_encoding;
  s.retry_min_interval = c.retry_min_interval;
  s.retry_max_interval = c.retry_max_interval;
  // Zero and negative values both mean no limit: the default of -1 becomes 0, while 90 becomes
  // 90000 ms.
  s.request_timeout = c.request_timeout_secs > 0 ? std::chrono::seconds(c.request_timeout_secs) : std::chrono::seconds(0);
  s.connect_timeout = c.connect_timeout;
  s.tcp_keepalive = c.tcp_keepalive;
  s.pool_idle_timeout = c.pool_idle_timeout;
  s.max_retries = c.max_retries;
  s.tcp_nodelay = c.tcp_nodelay;
  s.http1_only = c.http1_only;
  return s;
}

BuiltClientConfig base_client_config(const FileConnectionSettings& s) {
  // An invalid user agent drops the other settings too: the fallback takes over the connect
  // timeout alone and keeps what build_client_config gives for the rest.
  if (!http_client::valid_header_value(s.user_agent)) {
    auto fallback = http_client::build_client_config(true);
    fallback.connect_timeout = s.connect_timeout;
    return {fallback, true};
  }
  auto config = http_client::build_client_config(!s.http1_only);
  config.connect_timeout = s.connect_timeout;
  config.tcp_nodelay = s.tcp_nodelay;
  config.user_agent = s.user_agent;
  // Unlike the user agent, an invalid Accept-Encoding is simply left out and the configured client
  // is still used.
  if (s.accept_encoding && http_client::valid_header_value(*s.accept_encoding)) config.accept_encoding = s.accept_encoding;
  // The optional settings are assigned only when present, so an absent one leaves the base value
  // in place.
  if (s.request_timeout.count() > 0) config.request_timeout = s.request_timeout;
  if (s.tcp_keepalive) config.tcp_keepalive = s.tcp_keepalive;
  config.pool_max_idle_per_host = s.pool_max_idle_per_host;
  if (s.pool_idle_timeout) config.pool_idle_timeout = s.pool_idle_timeout;
  return {config, false};
}

std::shared_ptr<http_client::HttpTransport> build_direct_client(const FileConnectionSettings& settings) {
  return http_client::HttpTransport::create(base_client_config(settings).config);
}

std::shared_ptr<http_client::HttpTransport> build_retrying_client(const FileConnectionSettings& settings) {
  // Equal bounds are accepted and give a fixed interval range; only inverted ones stop the
  // process, before a transport exists.
  if (settings.retry_max_interval < settings.retry_min_interval) {
    runtime::log::error("patcher::patch::file_connection", "retry interval bounds are inverted");
    std::abort();
  }
  auto config = base_client_config(settings).config;
  // Set after the base step, so the retry limits also apply when the fallback configuration was
  // chosen.
  config.retry = http_client::RetrySettings{settings.retry_min_interval, settings.retry_max_interval, settings.max_retries};
  return http_client::HttpTransport::create(std::move(config));
}

}  // namespace patcher_download
