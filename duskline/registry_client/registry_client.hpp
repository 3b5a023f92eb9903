#pragma once
// RegistryClient: the agent's one client of the product registry, built once
// with the shared state. Construction configures the HTTP client (user
// agent, 15 s connect limit, no overall or read limit, gzip decoded) behind
// the retry layer and the rejected-token layer, and fixes the settings of
// its four request caches. Nothing is sent during construction.
//
// Lifetime: shared by the handlers and background tasks for the life of the
// process; its slots carry their own locks.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "duskline/registry_client/http_sender.hpp"
#include "duskline/registry_client/layers.hpp"
#include "duskline/registry_client/registry_token_slot.hpp"
#include "runtime/error.hpp"

namespace duskline::registry_client {

// The construction settings of one request cache.
struct RequestCacheSettings {
  std::size_t capacity = 0;  // of each of its two entry stores
  std::optional<std::chrono::seconds> time_to_live;
  std::optional<std::chrono::seconds> fresh_window;
  std::optional<std::chrono::seconds> stale_window;
};

class RegistryClient {
 public:
  static constexpr RequestCacheSettings kManifestStateCache{64, std::nullopt, std::chrono::seconds(30), std::chrono::seconds(60)};
  static constexpr RequestCacheSettings kProductListCache{4, std::chrono::seconds(60), std::nullopt, std::nullopt};
  static constexpr RequestCacheSettings kProductDetailCache{64, std::chrono::seconds(60), std::nullopt, std::nullopt};
  static constexpr RequestCacheSettings kResolveCache{128, std::chrono::seconds(60), std::nullopt, std::nullopt};

  // Errors carry "building registry HTTP client". `now` is the monotonic
  // clock the rejected-token hold is measured with.
  static runtime::Result<std::shared_ptr<RegistryClient>> create(std::string base_url,
                                                                 std::shared_ptr<RegistryTokenSlot> token,
                                                                 ClientSettings settings = {}, RetryPolicy retry = {},
                                                                 SteadyNow now = {});

  RegistryClient(std::string base_url, std::shared_ptr<RegistryTokenSlot> token,
                 std::shared_ptr<RejectionSlot> rejection, std::shared_ptr<HttpSender> http, SteadyNow now = {})
      : base_url_(std::move(base_url)),
        token_(std::move(token)),
        rejection_(std::move(rejection)),
        http_(std::move(http)),
        now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {}
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<RegistryTokenSlot>& token_slot() const { return token_; }
  const std::shared_ptr<RejectionSlot>& rejection() const { return rejection_; }
  // The middleware chain, outermost first: retry, rejected token, client.
  HttpSender& http() const { return *http_; }
  std::chrono::steady_clock::time_point now() const { return now_(); }

  // The base URL with every trailing "/" removed, then `path`.
  std::string url(std::string_view path) const;

  // base URL + path with the bearer token of the slot when it holds one,
  // without the token gate or the call reports. Blocks.
  HttpResult get(std::string_view path, const runtime::CancellationToken& token) const;

 private:
  std::string base_url_;
  std::shared_ptr<RegistryTokenSlot> token_;
  std::shared_ptr<RejectionSlot> rejection_;
  std::shared_ptr<HttpSender> http_;
  SteadyNow now_;
  mutable std::mutex products_mutex_;
  std::map<std::string, std::string> products_;  // product id -> text, kept by the registry calls
};

}  // namespace duskline::registry_client
