#include "duskline/registry_client/registry_client.hpp"

namespace duskline::registry_client {

runtime::Result<std::shared_ptr<RegistryClient>> RegistryClient::create(std::string base_url,
                                                                        std::shared_ptr<state::RegistryTokenSlot> token,
                                                                        ClientSettings settings, RetryPolicy retry) {
  auto client = CurlSender::create(std::move(settings));
  if (!client) return std::unexpected(std::move(client.error()).with_context("building registry HTTP client"));
  auto rejection = std::make_shared<RejectionSlot>();
  auto rejected = std::make_shared<RejectedTokenLayer>(rejection, std::chrono::seconds(60), std::move(*client));
  auto chain = std::make_shared<RetryLayer>(retry, std::move(rejected));
  return std::make_shared<RegistryClient>(std::move(base_url), std::move(token), std::move(rejection), std::move(chain));
}

HttpResult RegistryClient::get(std::string_view path, const runtime::CancellationToken& cancel) const {
  std::string url = base_url_;
  if (url.ends_with('/')) url.pop_back();
  url += path;
  HttpRequest request{std::move(url), {}};
  if (auto bearer = token_->read(); !bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  return http_->send(request, cancel);
}

}  // namespace duskline::registry_client
