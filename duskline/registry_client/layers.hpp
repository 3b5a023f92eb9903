#pragma once
// The registry client's request layers.
//
// RetryLayer: exponential back-off from a base pause, doubling up to a
// longest pause, full random jitter, a bounded number of retries; retries
// failures to connect, time-outs, responses cut short and the statuses 408,
// 429 and 500-599. The pause ends early when the token fires.
//
// RejectedTokenLayer: when a request that carried a bearer token is answered
// 401, keeps that token's fingerprint (SHA-256, never the token) and the
// instant in the shared rejection slot and logs a warning; the response is
// passed on unchanged.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "duskline/registry_client/http_sender.hpp"

namespace duskline::registry_client {

struct RetryPolicy {
  std::chrono::milliseconds base{200};
  std::chrono::milliseconds longest{2000};
  std::uint32_t max_retries = 3;
};

class RetryLayer final : public HttpSender {
 public:
  RetryLayer(RetryPolicy policy, std::shared_ptr<HttpSender> inner) : policy_(policy), inner_(std::move(inner)) {}
  HttpResult send(const HttpRequest& request, const runtime::CancellationToken& token) override;

  static bool retryable(const HttpResult& result);

 private:
  RetryPolicy policy_;
  std::shared_ptr<HttpSender> inner_;
};

struct Rejection {
  std::string token_fingerprint;  // hex SHA-256 of the rejected token
  std::chrono::steady_clock::time_point at;
};

// Shared between the registry client and its RejectedTokenLayer.
class RejectionSlot {
 public:
  void set(Rejection r) {
    std::lock_guard lock(mutex_);
    value_ = std::move(r);
  }
  std::optional<Rejection> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Rejection> value_;
};

class RejectedTokenLayer final : public HttpSender {
 public:
  RejectedTokenLayer(std::shared_ptr<RejectionSlot> slot, std::chrono::seconds retry_after, std::shared_ptr<HttpSender> inner)
      : slot_(std::move(slot)), retry_after_(retry_after), inner_(std::move(inner)) {}
  HttpResult send(const HttpRequest& request, const runtime::CancellationToken& token) override;

  static std::string fingerprint(std::string_view token);

 private:
  std::shared_ptr<RejectionSlot> slot_;
  std::chrono::seconds retry_after_;
  std::shared_ptr<HttpSender> inner_;
};

}  // namespace duskline::registry_client
