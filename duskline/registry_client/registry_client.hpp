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

#include "duskline/registry_client/catalogue.hpp"
#include "duskline/registry_client/http_sender.hpp"
#include "duskline/registry_client/layers.hpp"
#include "duskline/registry_client/product_detail.hpp"
#include "duskline/registry_client/registry_token_slot.hpp"
#include "duskline/registry_client/resolve_types.hpp"
#include "duskline/request_cache/keys.hpp"
#include "duskline/request_cache/request_cache.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace duskline::registry_client {

using RequestCacheSettings = request_cache::CacheSettings;

using ManifestStateCache = request_cache::RequestCache<request_cache::ProductKey, TaggedManifestState>;
using ProductListCache = request_cache::RequestCache<std::uint64_t, std::vector<ProductSummary>>;
using ProductDetailCache = request_cache::RequestCache<request_cache::ProductKey, ProductDetail>;
using ResolveCache = request_cache::RequestCache<request_cache::ResolveKey, ResolveResponse>;

class RegistryClient {
 public:
  static constexpr RequestCacheSettings kManifestStateCache{64, std::nullopt, std::chrono::seconds(30), std::chrono::seconds(60)};
  static constexpr RequestCacheSettings kProductListCache{4, std::chrono::seconds(60), std::nullopt, std::nullopt};
  static constexpr RequestCacheSettings kProductDetailCache{64, std::chrono::seconds(60), std::nullopt, std::nullopt};
  static constexpr RequestCacheSettings kResolveCache{128, std::chrono::seconds(60), std::nullopt, std::nullopt};

  // Errors carry "building registry HTTP client". `now` is the monotonic
  // clock the rejected-token hold is measured with; `cache_clock` (which
  // outlives the client) the one the caches age their entries by.
  static runtime::Result<std::shared_ptr<RegistryClient>> create(std::string base_url,
                                                                 std::shared_ptr<RegistryTokenSlot> token,
                                                                 ClientSettings settings = {}, RetryPolicy retry = {},
                                                                 SteadyNow now = {},
                                                                 const runtime::Clock& cache_clock = runtime::system_clock());

  RegistryClient(std::string base_url, std::shared_ptr<RegistryTokenSlot> token,
                 std::shared_ptr<RejectionSlot> rejection, std::shared_ptr<HttpSender> http, SteadyNow now = {},
                 const runtime::Clock& cache_clock = runtime::system_clock())
      : manifest_state_cache(kManifestStateCache, cache_clock),
        product_list_cache(kProductListCache, cache_clock),
        product_detail_cache(kProductDetailCache, cache_clock),
        resolve_cache(kResolveCache, cache_clock),
        base_url_(std::move(base_url)),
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

  // Sets up now the two costly parts of the first request, so that it does
  // not wait for them: the HTTP transport with its connection thread, and
  // the SipHash of the token fingerprint, whose first use in the process
  // loads OpenSSL's default provider. Sends nothing; blocks (run it on the
  // blocking pool); any thread.
  void prepare() const;

  // The four caches of registry answers (the cached reads use them; copies
  // share their maps).
  const ManifestStateCache manifest_state_cache;
  const ProductListCache product_list_cache;
  const ProductDetailCache product_detail_cache;
  const ResolveCache resolve_cache;

  // Forgets every cached answer of the four caches and the entry points (a
  // new registry token: nothing fetched with the old one may be served).
  void invalidate_all();

  // The products' entry points as the last product detail read gave them
  // (product id -> text).
  std::optional<std::string> entry_point(const Uuid& product_id) const;
  void record_entry_point(const Uuid& product_id, const std::string& entry_point);

 private:
  std::string base_url_;
  std::shared_ptr<RegistryTokenSlot> token_;
  std::shared_ptr<RejectionSlot> rejection_;
  std::shared_ptr<HttpSender> http_;
  SteadyNow now_;
  mutable std::mutex entry_points_mutex_;
  std::map<Uuid, std::string> entry_points_;
};

}  // namespace duskline::registry_client
