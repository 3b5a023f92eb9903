/*
 * Serves registry reads through the client's caches. Each public read first passes the token gate,
 * then builds a key from the token's fingerprint and whatever else tells results apart, and gives
 * the cache a loader to run when it needs a fresh value. The loader starts a coroutine that makes
 * the blocking registry call on the pool and turns a registry error into an agent error. Since the
 * gate comes first, a refused token fails the read even when a value is cached.
 */
#include "duskline/registry_client/cached_reads.hpp"

#include "duskline/registry_client/agent_error_bridge.hpp"
#include "duskline/registry_client/registry_async.hpp"
#include "duskline/registry_client/registry_calls.hpp"
#include "duskline/registry_client/token_gate.hpp"

namespace duskline::registry_client {

namespace {

using errors::AgentResult;
template <class V>
using Entry = std::shared_ptr<const request_cache::CachedEntry<V>>;

// Joins the two error types: the registry calls below return RegistryResult, while the caches and
// callers work with AgentResult.
template <class T>
AgentResult<T> bridged(RegistryResult<T> r) {
  if (!r) return std::unexpected(to_agent_error(r.error()));
  return std::move(*r);
}

// The parameters are taken by value so that they live in the coroutine's frame while the call
// runs. The job refers to them by reference, so it must be done with them before the co_await
// returns; this holds for the other load functions too.
boost::asio::awaitable<AgentResult<TaggedManifestState>> load_manifest_state(std::shared_ptr<RegistryClient> client,
                                                                             runtime::BlockingPool* pool, std::string url,
                                                                             std::string bearer, Uuid product_id,
                                                                             Entry<TaggedManifestState> previous,
                                                                             runtime::CancellationToken token) {
  co_return bridged(co_await run_registry_call(*pool, std::move(token), [&](runtime::CancellationToken job) {
    // `previous` is null when there is no earlier entry to compare with. Otherwise the pointer
    // reaches into the shared entry, which the parameter keeps alive for the length of the call.
    return revalidate_manifest_state(*client, url, bearer, product_id, previous ? &previous->value : nullptr, job);
  }));
}

boost::asio::awaitable<AgentResult<ProductDetail>> load_product(std::shared_ptr<RegistryClient> client, runtime::BlockingPool* pool,
                                                                std::string url, std::string bearer, Uuid product_id,
                                                                runtime::CancellationToken token) {
  co_return bridged(co_await run_registry_call(*pool, std::move(token), [&](runtime::CancellationToken job) {
    // The job uses the token handed to it, as the outer one has been moved into run_registry_call.
    return get_product(*client, url, bearer, product_id, job);
  }));
}

boost::asio::awaitable<AgentResult<ResolveResponse>> load_resolution(std::shared_ptr<RegistryClient> client,
                                                                     runtime::BlockingPool* pool, std::string url,
                                                                     std::string bearer, Uuid product_id,
                                                                     std::vector<Uuid> selected, std::string os,
                                                                     std::string arch, runtime::CancellationToken token) {
  co_return bridged(co_await run_registry_call(*pool, std::move(token), [&](runtime::CancellationToken job) {
    // The ids, os and arch are read from the frame, so the job makes no copies of its own when it
    // captures them.
    return resolve_product(*client, url, bearer, product_id, selected, os, arch, job);
  }));
}

boost::asio::awaitable<AgentResult<std::vector<ProductSummary>>> load_products(std::shared_ptr<RegistryClient> client,
                                                                              runtime::BlockingPool* pool, std::string url,
                                                                              std::string bearer, runtime::CancellationToken token) {
  co_return bridged(co_await run_registry_call(*pool, std::move(token), [&](runtime::CancellationToken job) {
    return list_products(*client, url, bearer, job);
  }));
}

// Yields the bearer token and its fingerprint together, so that a read's cache key and its request
// come from the same token.
std::expected<GateToken, errors::AgentError> gate(const RegistryClient& client) {
  auto token = current_registry_token(client);
  if (!token) return std::unexpected(to_agent_error(token.error()));
  return std::move(*token);
}

}  // namespace

boost::asio::awaitable<AgentResult<ProductManifestState>> cached_get_product_manifest_state(std::shared_ptr<RegistryClient> client,
                                                                                            runtime::BlockingPool& pool,
                                                                                            Uuid product_id, bool force,
                                                                                            runtime::CancellationToken token) {
  auto bearer = gate(*client);
  if (!bearer) co_return std::unexpected(std::move(bearer.error()));
  // With the fingerprint in the key, the same product read under tokens with different
  // fingerprints gets separate entries, and one token's result isn't served for the other.
  request_cache::ProductKey key{bearer->fingerprint, product_id};
  // The loader owns what it needs: a shared reference to the client, the finished URL and a copy
  // of the token. The pool is held by plain pointer, so it must outlive any load that is still
  // running.
  ManifestStateCache::Loader loader = [client, pool = &pool, url = manifest_state_url(*client, product_id),
                                       bearer = bearer->token, product_id](Entry<TaggedManifestState> previous,
                                                                           runtime::CancellationToken t) {
    // The captures are copied into the coroutine's parameters, since the lambda isn't mutable. The
    // load therefore doesn't depend on the loader object once it has started, and the loader can
    // be called again.
    return load_manifest_state(client, pool, url, bearer, product_id, std::move(previous), std::move(t));
  };
  const auto& cache = client->manifest_state_cache;
  // One branch of the conditional runs, so the loader and token are moved from once, although both
  // moves appear twice.
  auto got = force ? co_await cache.force_refresh(key, std::move(loader), std::move(token))
                   : co_await cache.get(key, std::move(loader), std::move(token));
  if (!got) co_return std::unexpected(std::move(got.error()));
  // The caller gets the state without its tag; the tagged form is what the loader takes as
  // `previous` for revalidation.
  co_return std::move(got->state);
}

boost::asio::awaitable<AgentResult<ProductDetail>> cached_get_product(std::shared_ptr<RegistryClient> client,
                                                                      runtime::BlockingPool& pool, Uuid product_id, bool force,
                                                                      runtime::CancellationToken token) {
  auto bearer = gate(*client);
  if (!bearer) co_return std::unexpected(std::move(bearer.error()));
  request_cache::ProductKey key{bearer->fingerprint, product_id};
  // The earlier entry is left unnamed because a product load doesn't revalidate: each run of this
  // loader requests the detail anew.
  ProductDetailCache::Loader loader = [client, pool = &pool, url = product_url(*client, product_id), bearer = bearer->token,
                                       product_id](Entry<ProductDetail>, runtime::CancellationToken t) {
    return load_product(client, pool, url, bearer, product_id, std::move(t));
  };
  const auto& cache = client->product_detail_cache;
  auto got = force ? co_await cache.force_refresh(key, std::move(loader), std::move(token))
                   : co_await cache.get(key, std::move(loader), std::move(token));
  // Done after the cache has answered rather than in the loader, so the entry point is recorded
  // for a cached value as well as a fresh one. A failed read records nothing.
  if (got) client->record_entry_point(product_id, got->product.entry_point);
  co_return got;
}

boost::asio::awaitable<AgentResult<ResolveResponse>> cached_resolve_product(std::shared_ptr<RegistryClient> client,
                                                                            runtime::BlockingPool& pool, Uuid product_id,
                                                                            std::vector<Uuid> selected_module_ids, std::string os,
                                                                            std::string arch, bool force,
                                                                            runtime::CancellationToken token) {
  auto bearer = gate(*client);
  if (!bearer) co_return std::unexpected(std::move(bearer.error()));
  // The key has to be built before the loader below, which moves the ids, os and arch away; in the
  // other order it would be made from moved-from values. These inputs are part of the key because
  // a different selection or platform can resolve differently.
  auto key = request_cache::make_resolve_key(bearer->fingerprint, product_id, os, arch, selected_module_ids);
  ResolveCache::Loader loader = [client, pool = &pool, url = resolve_url(*client, product_id), bearer = bearer->token, product_id,
                                 selected = std::move(selected_module_ids), os = std::move(os),
                                 arch = std::move(arch)](Entry<ResolveResponse>, runtime::CancellationToken t) {
    // The ids and both strings are copied for this run, leaving the loader's own set whole for
    // another call.
    return load_resolution(client, pool, url, bearer, product_id, selected, os, arch, std::move(t));
  };
  const auto& cache = client->resolve_cache;
  co_return force ? co_await cache.force_refresh(std::move(key), std::move(loader), std::move(token))
                  : co_await cache.get(std::move(key), std::move(loader), std::move(token));
}

// Has no force option, so it goes through the plain get and leaves it to the cache whether the
// loader runs.
boost::asio::awaitable<AgentResult<std::vector<ProductSummary>>> cached_list_products(std::shared_ptr<RegistryClient> client,
                                                                                     runtime::BlockingPool& pool,
                                                                                     runtime::CancellationToken token) {
  auto bearer = gate(*client);
  if (!bearer) co_return std::unexpected(std::move(bearer.error()));
  ProductListCache::Loader loader = [client, pool = &pool, url = products_url(*client),
                                     bearer = bearer->token](Entry<std::vector<ProductSummary>>, runtime::CancellationToken t) {
    return load_products(client, pool, url, bearer, std::move(t));
  };
  // The fingerprint alone is the key, as the list takes no other input: two calls under the same
  // token share one entry.
  co_return co_await client->product_list_cache.get(bearer->fingerprint, std::move(loader), std::move(token));
}

}  // namespace duskline::registry_client
