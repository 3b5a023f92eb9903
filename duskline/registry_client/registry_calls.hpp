#pragma once
// The registry's four calls. Each sends one logical request through the
// client's layers inside a `registry_request` span and reports it: WARN
// "registry request failed before response", INFO "registry response
// headers received" (2xx, 304) or WARN "registry request returned error
// status", WARN "registry response body failed". Statuses 400-599 fail
// without reading the body. Errors carry the call's own three contexts
// ("calling registry get product", "registry get product failed",
// "parsing registry product detail" and the like).
//
// The token is the gate's (current_registry_token), sent unchanged; URLs
// come from the url helpers below. The calls neither cache nor retry (the
// client's retry layer does); they block the calling thread: run them on the
// blocking pool (run_blocking), which hands the caller's token on.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "duskline/registry_client/catalogue.hpp"
#include "duskline/registry_client/product_detail.hpp"
#include "duskline/registry_client/registry_client.hpp"
#include "duskline/registry_client/registry_error.hpp"
#include "duskline/registry_client/resolve_types.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::registry_client {

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

std::string products_url(const RegistryClient& client);
std::string product_url(const RegistryClient& client, const Uuid& product_id);
std::string manifest_state_url(const RegistryClient& client, const Uuid& product_id);
std::string resolve_url(const RegistryClient& client, const Uuid& product_id);

RegistryResult<ProductDetail> get_product(const RegistryClient& client, const std::string& url, const std::string& token,
                                          const Uuid& product_id, const runtime::CancellationToken& cancel);

RegistryResult<std::vector<ProductSummary>> list_products(const RegistryClient& client, const std::string& url,
                                                          const std::string& token, const runtime::CancellationToken& cancel);

struct NotModified {};
using ManifestStateFetch = std::variant<TaggedManifestState, NotModified>;

// With an entity tag, sends If-None-Match verbatim; a 304 gives NotModified
// without reading the body.
RegistryResult<ManifestStateFetch> get_product_manifest_state(const RegistryClient& client, const std::string& url,
                                                              const std::string& token, const Uuid& product_id,
                                                              const std::optional<std::string>& etag,
                                                              const runtime::CancellationToken& cancel);

// Conditional when the cached value has a tag; a 304 returns a copy of the
// cached value; a 304 without one is answered by one unconditional request.
RegistryResult<TaggedManifestState> revalidate_manifest_state(const RegistryClient& client, const std::string& url,
                                                              const std::string& token, const Uuid& product_id,
                                                              const TaggedManifestState* cached,
                                                              const runtime::CancellationToken& cancel);

RegistryResult<ResolveResponse> resolve_product(const RegistryClient& client, const std::string& url, const std::string& token,
                                                const Uuid& product_id, const std::vector<Uuid>& selected_module_ids,
                                                std::string_view os, std::string_view arch,
                                                const runtime::CancellationToken& cancel);

}  // namespace duskline::registry_client
