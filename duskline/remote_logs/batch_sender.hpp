#pragma once
// LogBatchSender: how a batch body reaches the collector, one attempt per
// call. The worker's logic depends only on this, so tests run it without the
// network and the HTTP client can change beneath it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace duskline::remote_logs {

struct SendOutcome {
  std::optional<int> status;  // none: no response (connect failure, time-out, reset)
  std::string error;          // the client's text when there was no response
};

class LogBatchSender {
 public:
  virtual ~LogBatchSender() = default;
  virtual SendOutcome post(const std::string& body, const std::string& bearer_token) = 0;
};

// Retried outcomes: no response, 408, 429 and 500 to 599.
bool is_retried(const SendOutcome& outcome);

struct RetrySettings {
  int max_retries = 3;
  std::chrono::milliseconds base{200};
  std::chrono::milliseconds max_delay{2000};
};

// Wraps a sender in retries with exponential back-off and full jitter: the
// n-th retry (from 0) waits a uniform time in [0, min(base * 2^n, max)].
// `pause` sleeps the calling thread (tests pass one that records instead).
// Owns the inner sender.
class RetryingSender final : public LogBatchSender {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;
  RetryingSender(std::unique_ptr<LogBatchSender> inner, RetrySettings settings, Pause pause, std::uint64_t seed);
  RetryingSender(const RetryingSender&) = delete;
  RetryingSender& operator=(const RetryingSender&) = delete;
  SendOutcome post(const std::string& body, const std::string& bearer_token) override;

 private:
  std::unique_ptr<LogBatchSender> inner_;
  RetrySettings settings_;
  Pause pause_;
  std::mt19937_64 rng_;
};

}  // namespace duskline::remote_logs
