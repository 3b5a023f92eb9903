/*
 * Makes the registry's blocking requests and turns each answer into a typed document or a
 * RegistryError. A call notes its start, builds a request with the bearer token, passes it through
 * send_call, which reports the outcome and filters error statuses, and gives the response to
 * decode_body. revalidate_manifest_state sits on top of the manifest-state call and settles a 304
 * against the entry its caller holds. The URL is built by separate functions and passed in. No
 * state is kept here; the sender and the clock come from the client.
 */
#include "duskline/registry_client/registry_calls.hpp"

#include "duskline/registry_client/call_report.hpp"
#include "runtime/json/codec.hpp"

namespace duskline::registry_client {

namespace {

// The texts wrapped around an error, one for each stage at which a call can fail. The views point
// at string literals, so they stay valid for the whole run.
struct Contexts {
  std::string_view sending;  // no response
  std::string_view failed;   // status 400-599
  std::string_view parsing;  // body unreadable or not the document
};

constexpr Contexts kGetProduct{"calling registry get product", "registry get product failed", "parsing registry product detail"};
constexpr Contexts kListProducts{"calling registry list products", "registry list products failed", "parsing registry product list"};
constexpr Contexts kManifestState{"calling registry get product manifest state", "registry get product manifest state failed",
                                  "parsing registry product manifest state"};
constexpr Contexts kResolve{"calling registry resolve", "registry resolve failed", "parsing registry resolve response"};

// For failures that came without a status. The category is coarse, so the flags carry the detail:
// a time-out becomes Request with timeout set, a cancellation Request with cancelled set.
RegistryHttpError send_error(const HttpFailure& f) {
  RegistryHttpError e;
  using K = HttpFailure::Kind;
  e.category = f.kind == K::Builder ? HttpErrorCategory::Builder : f.kind == K::Other ? HttpErrorCategory::Other : HttpErrorCategory::Request;
  e.connect = f.kind == K::Connect;
  e.timeout = f.kind == K::TimedOut;
  e.cancelled = f.kind == K::Cancelled;
  e.from_layer = f.from_layer;
  // An empty message is skipped so that the chain of causes holds no blank entry.
  if (!f.message.empty()) e.causes.push_back(f.message);
  return e;
}

// Carries the status and the URL but no cause; the text of an error response is not passed on.
RegistryHttpError status_error(std::uint16_t status, const std::string& url) {
  RegistryHttpError e;
  e.category = HttpErrorCategory::Status;
  e.status = status;
  e.url = url;
  return e;
}

// Redirects and 304 are not errors here, because the manifest-state call has to see the 304
// itself.
bool error_status(std::uint16_t s) { return s >= 400 && s <= 599; }

// Steps shared by every call: build, send inside the span, report the
// outcome. Gives the response for any status outside 400-599.
RegistryResult<HttpResponse> send_call(const RegistryClient& client, const RegistryCall& call, const Contexts& ctx,
                                       HttpRequest request, const runtime::CancellationToken& cancel) {
  // Lives until this function returns, so the events below fall inside the span while a decoding
  // failure, logged later by decode_body, does not.
  auto span = open_registry_span(call);
  // Evaluated anew at each report. call.start also came from client.now(), so both ends are read
  // from the same clock.
  auto elapsed = [&] { return elapsed_ms(call.start, client.now()); };
  // Covers the token and the ETag alike. A token with a trailing newline (byte 10) stops here as a
  // Builder error, and the message does not repeat the value.
  for (const auto& header : request.headers) {
    if (valid_header_value(header.second)) continue;
    // Never reaches the network: the request cannot be built.
    RegistryHttpError e;
    e.category = HttpErrorCategory::Builder;
    e.causes.push_back("failed to parse header value");
    log_registry_send_failure(call, elapsed(), e);
    return std::unexpected(RegistryError(std::move(e)).with_context(std::string(ctx.sending)));
  }
  auto sent = client.http().send(request, cancel);
  if (!sent) {
    const HttpFailure& f = sent.error();
    // A status in the failure means the headers had arrived, so the response event is logged
    // first, just as for a complete answer.
    if (f.status) {
      // The headers came, the body did not.
      log_registry_response(call, *f.status, elapsed());
      // An error status outranks the broken body: a 503 that was cut short is reported as status
      // 503 and not as a transfer failure.
      if (error_status(*f.status))
        return std::unexpected(RegistryError(status_error(*f.status, request.url)).with_context(std::string(ctx.failed)));
      RegistryHttpError e;
      e.category = HttpErrorCategory::Body;
      // The category says only Body, so these flags are what lets a caller recognise a cancelled
      // or timed-out transfer.
      e.cancelled = f.kind == HttpFailure::Kind::Cancelled;
      e.timeout = f.kind == HttpFailure::Kind::TimedOut;
      if (!f.message.empty()) e.causes.push_back(f.message);
      log_registry_body_failure(call, elapsed(), e);
      return std::unexpected(RegistryError(std::move(e)).with_context(std::string(ctx.parsing)));
    }
    // A cancellation during a retry pause also ends here, since it has no status, and keeps its
    // from_layer mark.
    auto e = send_error(f);
    log_registry_send_failure(call, elapsed(), e);
    return std::unexpected(RegistryError(std::move(e)).with_context(std::string(ctx.sending)));
  }
  log_registry_response(call, sent->status, elapsed());
  if (error_status(sent->status))
    return std::unexpected(RegistryError(status_error(sent->status, request.url)).with_context(std::string(ctx.failed)));
  return std::move(*sent);
}

// Reads the body as a T. By now the response event has been logged, so a 200 with an unreadable
// document leaves two records: an Info for the headers and a warning for the body.
template <class T>
RegistryResult<T> decode_body(const RegistryClient& client, const RegistryCall& call, const Contexts& ctx, const HttpResponse& response) {
  auto doc = runtime::json::read_document<T>(response.body);
  if (doc) return std::move(*doc);
  RegistryHttpError e;
  e.category = HttpErrorCategory::Decode;
  e.causes.push_back(doc.error().to_string());
  log_registry_body_failure(call, elapsed_ms(call.start, client.now()), e);
  return std::unexpected(RegistryError(std::move(e)).with_context(std::string(ctx.parsing)));
}

// RejectedTokenLayer looks only at the first Authorization header and compares "Bearer " exactly,
// case and space included, so this spelling has to match it.
HttpRequest bearer_request(std::string method, const std::string& url, const std::string& token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

// Only the received name is lowered, so lower_name must already be lower-case: "ETag" is found by
// "etag". The length test keeps the index in range, and the first of several equal headers wins.
std::optional<std::string> first_header(const HttpResponse& response, std::string_view lower_name) {
  for (const auto& [name, value] : response.headers) {
    if (name.size() != lower_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(name[i])) == lower_name[i];
    if (same) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string products_url(const RegistryClient& client) { return client.url("/v1/products"); }
// The id needs no escaping in a path, as its text is only hexadecimal digits and hyphens.
std::string product_url(const RegistryClient& client, const Uuid& id) { return client.url("/v1/products/" + id.to_string()); }
std::string manifest_state_url(const RegistryClient& client, const Uuid& id) {
  return client.url("/v1/products/" + id.to_string() + "/manifest-state");
}
std::string resolve_url(const RegistryClient& client, const Uuid& id) {
  return client.url("/v1/products/" + id.to_string() + "/resolve");
}

// The id is used for the reports only; the request goes to `url`, so the caller must build both
// from the same product.
RegistryResult<ProductDetail> get_product(const RegistryClient& client, const std::string& url, const std::string& token,
                                          const Uuid& product_id, const runtime::CancellationToken& cancel) {
  const RegistryCall call{"get_product", "GET", product_id, client.now()};
  auto response = send_call(client, call, kGetProduct, bearer_request("GET", url, token), cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  return decode_body<ProductDetail>(client, call, kGetProduct, *response);
}

RegistryResult<std::vector<ProductSummary>> list_products(const RegistryClient& client, const std::string& url,
                                                          const std::string& token, const runtime::CancellationToken& cancel) {
  // Without a product the reports show the id as None.
  const RegistryCall call{"list_products", "GET", std::nullopt, client.now()};
  auto response = send_call(client, call, kListProducts, bearer_request("GET", url, token), cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  return decode_body<std::vector<ProductSummary>>(client, call, kListProducts, *response);
}

RegistryResult<ManifestStateFetch> get_product_manifest_state(const RegistryClient& client, const std::string& url,
                                                              const std::string& token, const Uuid& product_id,
                                                              const std::optional<std::string>& etag,
                                                              const runtime::CancellationToken& cancel) {
  const RegistryCall call{"get_product_manifest_state", "GET", product_id, client.now()};
  auto request = bearer_request("GET", url, token);
  // Without a tag the request is unconditional and a full document is expected.
  if (etag) request.headers.emplace_back("If-None-Match", *etag);
  auto response = send_call(client, call, kManifestState, std::move(request), cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  // Must come before decoding, because a 304 has no body to read.
  if (response->status == 304) return NotModified{};
  std::optional<std::string> tag = first_header(*response, "etag");
  // An unusable tag costs only the next conditional request, not this answer. The rule is stricter
  // than valid_header_value: a byte of 200 could be sent but is dropped here.
  if (tag && !usable_etag(*tag)) tag.reset();
  auto state = decode_body<ProductManifestState>(client, call, kManifestState, *response);
  if (!state) return std::unexpected(std::move(state.error()));
  return TaggedManifestState{std::move(*state), std::move(tag)};
}

// Gives a usable state whether or not the registry sent a new one. `cached` may be null and is
// only read during the call.
RegistryResult<TaggedManifestState> revalidate_manifest_state(const RegistryClient& client, const std::string& url,
                                                              const std::string& token, const Uuid& product_id,
                                                              const TaggedManifestState* cached,
                                                              const runtime::CancellationToken& cancel) {
  // An entry kept without a tag leads to an unconditional request, the same as no entry.
  const std::optional<std::string> etag = cached ? cached->etag : std::nullopt;
  auto fetched = get_product_manifest_state(client, url, token, product_id, etag, cancel);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (auto* modified = std::get_if<TaggedManifestState>(&*fetched)) return std::move(*modified);
  // Not modified: the entry is copied, with its old tag, since it still belongs to the caller.
  if (cached) return *cached;
  runtime::log::warn(kRegistryTarget, "registry returned 304 for manifest-state without a local cache entry; retrying unconditional request",
                     {runtime::log::field("product_id", product_id.to_string())});
  // Reached only without a cached entry. The repeat is a single one and not a loop, so a registry
  // that keeps answering 304 costs two calls at most.
  auto again = get_product_manifest_state(client, url, token, product_id, std::nullopt, cancel);
  if (!again) return std::unexpected(std::move(again.error()));
  if (auto* modified = std::get_if<TaggedManifestState>(&*again)) return std::move(*modified);
  // A second 304 to a request that asked for no condition: nothing to use.
  RegistryHttpError e;
  e.category = HttpErrorCategory::Other;
  e.causes.push_back("the registry answered 304 to an unconditional request");
  return std::unexpected(RegistryError(std::move(e)).with_context(std::string(kManifestState.failed)));
}

// The ids go out in the order given, without sorting or removal of duplicates.
std::string resolve_request_body(const std::vector<Uuid>& selected_module_ids, std::string_view os, std::string_view arch) {
  runtime::json::Ordered body = runtime::json::Ordered::object();
  body["selected_module_ids"] = runtime::json::to_json(selected_module_ids);
  body["os"] = std::string(os);
  body["arch"] = std::string(arch);
  return body.dump();
}

// RetryLayer does not look at the method, so behind it this POST can reach the registry more than
// once for one call.
RegistryResult<ResolveResponse> resolve_product(const RegistryClient& client, const std::string& url, const std::string& token,
                                                const Uuid& product_id, const std::vector<Uuid>& selected_module_ids,
                                                std::string_view os, std::string_view arch,
                                                const runtime::CancellationToken& cancel) {
  const RegistryCall call{"resolve_product", "POST", product_id, client.now()};
  auto request = bearer_request("POST", url, token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = resolve_request_body(selected_module_ids, os, arch);
  auto response = send_call(client, call, kResolve, std::move(request), cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  return decode_body<ResolveResponse>(client, call, kResolve, *response);
}

}  // namespace duskline::registry_client
