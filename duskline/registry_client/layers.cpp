#include "duskline/registry_client/layers.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <random>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace duskline::registry_client {

bool RetryLayer::retryable(const HttpResult& result) {
  if (!result) {
    using K = HttpFailure::Kind;
    const auto k = result.error().kind;
    return k == K::Connect || k == K::TimedOut || k == K::CutShort;
  }
  const auto s = result->status;
  return s == 408 || s == 429 || (s >= 500 && s <= 599);
}

HttpResult RetryLayer::send(const HttpRequest& request, const runtime::CancellationToken& token) {
  std::mt19937_64 rng(std::random_device{}());
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto result = inner_->send(request, token);
    if (!retryable(result) || attempt >= policy_.max_retries) return result;
    const double bound = std::min<double>(static_cast<double>(policy_.longest.count()),
                                          static_cast<double>(policy_.base.count()) * static_cast<double>(1u << attempt));
    const auto pause = std::chrono::duration<double, std::milli>(std::uniform_real_distribution<double>(0, bound)(rng));
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, token.stop_token(), pause, [] { return false; });
    if (token.is_cancelled()) return std::unexpected(HttpFailure{HttpFailure::Kind::Cancelled, "request cancelled"});
  }
}

std::string RejectedTokenLayer::fingerprint(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

HttpResult RejectedTokenLayer::send(const HttpRequest& request, const runtime::CancellationToken& token) {
  auto result = inner_->send(request, token);
  if (!result || result->status != 401) return result;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "authorization" || !value.starts_with("Bearer ")) continue;
    slot_->set(Rejection{fingerprint(value.substr(7)), std::chrono::steady_clock::now()});
    runtime::log::warn("duskline::registry_client::rejected_token",
                       "registry rejected the token; holding registry requests until it changes",
                       {runtime::log::field("retry_after_secs", retry_after_.count())});
    break;
  }
  return result;
}

}  // namespace duskline::registry_client
