/*
 * Builds the client's sending chain from the inside out and runs the state kept beside it. A
 * request enters the retry layer, passes the rejected-token layer and reaches the transport, so
 * whatever a retry sends meets the token check again. The bearer token is read from its shared
 * slot on each get, so a newly stored one applies without rebuilding the client. Entry points sit
 * behind a mutex of their own.
 */
#include "duskline/registry_client/registry_client.hpp"

#include "duskline/registry_client/token_fingerprint.hpp"

namespace duskline::registry_client {

runtime::Result<std::shared_ptr<RegistryClient>> RegistryClient::create(std::string base_url,
                                                                        std::shared_ptr<RegistryTokenSlot> token,
                                                                        ClientSettings settings, RetryPolicy retry,
                                                                        SteadyNow now,
                                                                        const runtime::Clock& cache_clock) {
  http::SenderSettings sender;
  sender.user_agent = std::move(settings.user_agent);
  sender.connect_timeout = settings.connect_timeout;
  sender.idle_timeout = settings.idle_timeout;
  sender.max_body_bytes = settings.max_body_bytes;
  sender.decode_content = true;  // the registry may answer gzip
  auto client = http::TransportSender::create(std::move(sender));
  if (!client) return std::unexpected(std::move(client.error()).with_context("building registry HTTP client"));
  // The layer takes its copy of `now` before the constructor could supply a default, so an empty
  // one must be replaced here.
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  // One slot goes to both the layer and the client, so rejection() exposes the state the layer
  // itself uses.
  auto rejection = std::make_shared<RejectionSlot>();
  auto rejected = std::make_shared<RejectedTokenLayer>(rejection, now, std::move(*client));
  auto chain = std::make_shared<RetryLayer>(retry, std::move(rejected));
  return std::make_shared<RegistryClient>(std::move(base_url), std::move(token), std::move(rejection), std::move(chain),
                                          std::move(now), cache_clock);
}

// Adds no separator: base "b//" gives "b/x" for path "/x" but "bx" for "x", so paths must start
// with "/".
std::string RegistryClient::url(std::string_view path) const {
  std::string_view base = base_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

HttpResult RegistryClient::get(std::string_view path, const runtime::CancellationToken& cancel) const {
  HttpRequest request;
  request.url = url(path);
  // An empty slot sends the request without an Authorization header instead of failing.
  if (auto bearer = token_->read(); !bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  return http_->send(request, cancel);
}

void RegistryClient::prepare() const {
  http_->prepare();
  (void)token_fingerprint(token_->read());
}

void RegistryClient::invalidate_all() {
  manifest_state_cache.invalidate_all();
  product_list_cache.invalidate_all();
  product_detail_cache.invalidate_all();
  resolve_cache.invalidate_all();
  std::lock_guard lock(entry_points_mutex_);
  entry_points_.clear();
}

// Returns a copy, because a reference into the map could be changed once the lock is released.
std::optional<std::string> RegistryClient::entry_point(const Uuid& product_id) const {
  std::lock_guard lock(entry_points_mutex_);
  auto it = entry_points_.find(product_id);
  if (it == entry_points_.end()) return std::nullopt;
  return it->second;
}

void RegistryClient::record_entry_point(const Uuid& product_id, const std::string& entry_point) {
  std::lock_guard lock(entry_points_mutex_);
  // A new id gets an empty text first, so recording "" still leaves an entry, and entry_point()
  // then returns "" instead of nullopt.
  auto& stored = entry_points_[product_id];
  if (stored != entry_point) stored = entry_point;
}

}  // namespace duskline::registry_client
