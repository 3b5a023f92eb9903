/*
 * Two senders that wrap another sender: one repeats attempts whose failure may pass, with a random
 * pause between them, the other remembers which bearer token the registry refused. Both hand back
 * the inner result unchanged, except that a cancellation during a pause becomes a failure marked
 * from_layer. A 401 is not retryable, so a refusal is recorded once and returned at once.
 */
#include "duskline/registry_client/layers.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <random>

#include "duskline/registry_client/token_fingerprint.hpp"
#include "runtime/log.hpp"
#include "runtime/backoff.hpp"

namespace duskline::registry_client {

// A response cut short is retried whatever its status was, since it arrives as a failure and not
// as a response.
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
  // Seeded at the first retry: most requests are never retried, and
  // opening the random device costs every request some microseconds.
  std::optional<std::mt19937_64> rng;
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto result = inner_->send(request, token);
    // With max_retries 3 there are at most four sends, and the last result is returned as it is,
    // even a 503.
    if (!retryable(result) || attempt >= policy_.max_retries) return result;
    if (!rng) rng.emplace(std::random_device{}());
    const double bound = runtime::capped_backoff(static_cast<double>(policy_.base.count()),
                                                 static_cast<double>(policy_.longest.count()), attempt);
    // Drawing from the whole range between 0 and the bound keeps clients that failed together from
    // retrying together.
    const auto pause = std::chrono::duration<double, std::milli>(std::uniform_real_distribution<double>(0, bound)(*rng));
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this variable and the predicate stays false, so only the end of the pause
    // or the token's stop request ends the wait.
    cv.wait_for(lock, token.stop_token(), pause, [] { return false; });
    if (token.is_cancelled()) {
      HttpFailure cancelled{HttpFailure::Kind::Cancelled, "request cancelled"};
      cancelled.from_layer = true;
      return std::unexpected(std::move(cancelled));
    }
  }
}

std::optional<std::uint64_t> RejectedTokenLayer::bearer_fingerprint(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!std::ranges::equal(name, std::string_view("authorization"),
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      continue;
    // Only the first Authorization header counts.
    const bool readable = std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
    if (!readable || !value.starts_with("Bearer ")) return std::nullopt;
    // Skips the seven characters of "Bearer ", so the fingerprint covers the token alone.
    return token_fingerprint(std::string_view(value).substr(7));
  }
  return std::nullopt;
}

HttpResult RejectedTokenLayer::send(const HttpRequest& request, const runtime::CancellationToken& token) {
  const auto fingerprint = bearer_fingerprint(request);
  auto result = inner_->send(request, token);
  if (!result || result->status != 401 || !fingerprint) return result;
  // The instant is read after the answer, so the hold counts from the refusal and not from the
  // sending.
  slot_->set(TokenRejection{*fingerprint, now_()});
  runtime::log::warn("duskline::registry_client::rejected_token",
                     "registry rejected the token; holding registry requests until it changes",
                     {runtime::log::field("retry_after_secs", static_cast<std::uint64_t>(kHold.count()))});
  return result;
}

}  // namespace duskline::registry_client
