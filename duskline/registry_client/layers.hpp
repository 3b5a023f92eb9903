#pragma once
// The registry client's request layers.
//
// RetryLayer: exponential back-off from a base pause, doubling up to a
// longest pause, full random jitter, a bounded number of retries; retries
// failures to connect, time-outs, responses cut short and the statuses 408,
// 429 and 500-599. The pause ends early when the token fires.
//
// RejectedTokenLayer: when a request whose Authorization header is a
// readable "Bearer <token>" is answered 401, keeps that token's fingerprint
// (never the token) and the instant in the shared rejection slot and logs a
// warning; the response is passed on unchanged. It sits inside the retry
// layer, so every attempt of a retried request passes through it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "duskline/registry_client/http_sender.hpp"

namespace duskline::registry_client {

// The instants the hold is measured in; tests hand in a manual one.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct RetryPolicy {
  std::chrono::milliseconds base{200};
  std::chrono::milliseconds longest{2000};
  std::uint32_t max_retries = 3;
};

class RetryLayer final : public HttpSender {
 public:
  RetryLayer(RetryPolicy policy, std::shared_ptr<HttpSender> inner) : policy_(policy), inner_(std::move(inner)) {}
  HttpResult send(const HttpRequest& request, const runtime::CancellationToken& token) override;
  void prepare() override { inner_->prepare(); }

  static bool retryable(const HttpResult& result);

 private:
  RetryPolicy policy_;
  std::shared_ptr<HttpSender> inner_;
};

struct TokenRejection {
  std::uint64_t fingerprint = 0;  // token_fingerprint of the rejected token
  std::chrono::steady_clock::time_point rejected_at;
};

// Shared between the token gate and the RejectedTokenLayer; a new rejection
// replaces the previous one.
class RejectionSlot {
 public:
  void set(TokenRejection r) {
    std::lock_guard lock(mutex_);
    value_ = r;
  }
  std::optional<TokenRejection> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<TokenRejection> value_;
};

class RejectedTokenLayer final : public HttpSender {
 public:
  static constexpr std::chrono::seconds kHold{300};

  RejectedTokenLayer(std::shared_ptr<RejectionSlot> slot, SteadyNow now, std::shared_ptr<HttpSender> inner)
      : slot_(std::move(slot)), now_(std::move(now)), inner_(std::move(inner)) {}
  HttpResult send(const HttpRequest& request, const runtime::CancellationToken& token) override;
  void prepare() override { inner_->prepare(); }

  // The fingerprint of the token a request carries, when its first
  // Authorization header is visible ASCII and tabs and begins "Bearer ".
  static std::optional<std::uint64_t> bearer_fingerprint(const HttpRequest& request);

 private:
  std::shared_ptr<RejectionSlot> slot_;
  SteadyNow now_;
  std::shared_ptr<HttpSender> inner_;
};

}  // namespace duskline::registry_client
