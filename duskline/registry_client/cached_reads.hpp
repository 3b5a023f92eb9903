#pragma once
// The cached registry reads: each passes the token gate (a refusal is
// returned as the gate's CodedError and the cache is not consulted), builds
// the call's URL and its cache key with the token's fingerprint, and asks the
// client's cache for the answer: under the cache's age rules, or with `force`
// as a fresh fetch that hands the current entry to the loader. A failed load
// reaches the caller as the cache's error (the loader's code, its whole chain
// of texts as the message, no context).
//
// The registry calls run on `pool` under `token`; a background refresh runs
// on the caller's executor with copies of what it needs (the client and the
// pool must outlive it).

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/registry_client/registry_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::registry_client {

// The product's manifest state (without its entity tag).
boost::asio::awaitable<errors::AgentResult<ProductManifestState>> cached_get_product_manifest_state(
    std::shared_ptr<RegistryClient> client, runtime::BlockingPool& pool, Uuid product_id, bool force,
    runtime::CancellationToken token);

// The product's detail document; every successful read records the product's
// entry point in the client.
boost::asio::awaitable<errors::AgentResult<ProductDetail>> cached_get_product(std::shared_ptr<RegistryClient> client,
                                                                              runtime::BlockingPool& pool, Uuid product_id,
                                                                              bool force, runtime::CancellationToken token);

// The resolution of a selection; the registry sees the ids in the caller's
// order and `os` and `arch` as given, the key their canonical form.
boost::asio::awaitable<errors::AgentResult<ResolveResponse>> cached_resolve_product(
    std::shared_ptr<RegistryClient> client, runtime::BlockingPool& pool, Uuid product_id, std::vector<Uuid> selected_module_ids,
    std::string os, std::string arch, bool force, runtime::CancellationToken token);

// The product list (no forced form).
boost::asio::awaitable<errors::AgentResult<std::vector<ProductSummary>>> cached_list_products(
    std::shared_ptr<RegistryClient> client, runtime::BlockingPool& pool, runtime::CancellationToken token);

}  // namespace duskline::registry_client
