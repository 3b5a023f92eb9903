/*
 * Checks how a network configuration becomes the settings of the HTTP client, always through
 * settings_from_network_config() and then base_client_config(). The result carries a config and a
 * flag that tells whether the configured values had to be given up for a fallback client.
 */
#include <gtest/gtest.h>

#include "patcher-download/http/file_connection_clients.hpp"

namespace patcher_download {
namespace {

TEST(FileConnectionClients, DefaultsAndRequestTimeLimit) {
  struct Case { std::int32_t secs; std::optional<std::chrono::milliseconds> limit; };
  // Zero and negative seconds all mean no time limit; a positive value such as 120 is taken as
  // whole seconds.
  for (const auto& c : {Case{-1, std::nullopt}, Case{0, std::nullopt}, Case{-5, std::nullopt}, Case{120, std::chrono::seconds(120)}}) {
    PatcherNetworkConfig network;
    network.request_timeout_secs = c.secs;
    auto built = base_client_config(settings_from_network_config(network));
    EXPECT_FALSE(built.fallback);
    EXPECT_EQ(built.config.request_timeout, c.limit) << c.secs;
    EXPECT_FALSE(built.config.allow_http2);
    EXPECT_EQ(built.config.user_agent, "OrvalindeNetwork/1.0.0");
    EXPECT_EQ(built.config.accept_encoding, std::nullopt);
    EXPECT_EQ(built.config.pool_max_idle_per_host, 64u);
  }
}

TEST(FileConnectionClients, InvalidValuesDropTheHeaderOrFallBackKeepingTheConnectLimit) {
  PatcherNetworkConfig network;
  // A line break cannot stand in a header value. For Accept-Encoding this costs just that header,
  // and the rest of the configuration still applies.
  network.accept_encoding = "gzip\nx: y";
  network.connect_timeout = std::chrono::seconds(7);
  auto built = base_client_config(settings_from_network_config(network));
  EXPECT_FALSE(built.fallback);
  EXPECT_EQ(built.config.accept_encoding, std::nullopt);

  // The same defect in the user agent switches to the fallback, which sends no configured agent
  // and allows HTTP/2. The 7 seconds set above must survive that switch.
  network.user_agent = "Agent\n1.0";
  built = base_client_config(settings_from_network_config(network));
  EXPECT_TRUE(built.fallback);
  EXPECT_TRUE(built.config.allow_http2);
  EXPECT_EQ(built.config.user_agent, std::nullopt);
  EXPECT_EQ(built.config.connect_timeout, std::chrono::seconds(7));
}

// Idle pooled connections close after 90 s unless the network configuration
// names another time; the fallback client keeps the same default.
TEST(FileConnectionClients, IdleConnectionsCloseAfterNinetySecondsUnlessConfigured) {
  PatcherNetworkConfig network;
  EXPECT_EQ(base_client_config(settings_from_network_config(network)).config.pool_idle_timeout, std::chrono::seconds(90));
  network.pool_idle_timeout = std::chrono::seconds(5);
  EXPECT_EQ(base_client_config(settings_from_network_config(network)).config.pool_idle_timeout, std::chrono::seconds(5));
  network.user_agent = "Agent\n1.0";
  // Cleared so that the 90 seconds below come from the fallback's own default and not from the 5
  // seconds configured before.
  network.pool_idle_timeout.reset();
  auto fallback = base_client_config(settings_from_network_config(network));
  EXPECT_TRUE(fallback.fallback);
  EXPECT_EQ(fallback.config.pool_idle_timeout, std::chrono::seconds(90));
}

}  // namespace
}  // namespace patcher_download
