#pragma once
// The executor's file retry policy and the waits between attempts.
//
// FileRetryPolicy is a plain value; each retried step starts a fresh
// RetryDelays from it: the first delay, then each delay doubled and capped at
// the largest, until the retry count is used up (no count: no limit). The
// defaults give four attempts with waits of 0.5, 1 and 2 seconds.

#include <utility>  // before the asio headers, which use std::exchange
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace patcher::patch::executor::phases {

using RetryDuration = std::chrono::duration<double>;

struct FileRetryPolicy {
  std::optional<std::uint32_t> max_retries = 3;
  RetryDuration first_delay{0.5};
  RetryDuration max_delay{3.0};

  // From the configuration: a negative retry count means no limit.
  static FileRetryPolicy from_config(std::int32_t max_retries, double min_delay_secs, double max_delay_secs);
};

class RetryDelays {
 public:
  explicit RetryDelays(const FileRetryPolicy& policy) : policy_(policy) {}
  // The wait before the next attempt, or nothing when the policy is used up.
  std::optional<RetryDuration> next();

 private:
  FileRetryPolicy policy_;
  std::uint32_t taken_ = 0;
  std::optional<RetryDuration> previous_;
};

// Waits between attempts. Shared by every job of an execution; thread-safe.
// The default one sleeps on a timer of the calling coroutine's executor.
class RetrySleeper {
 public:
  RetrySleeper() = default;
  RetrySleeper(const RetrySleeper&) = delete;
  RetrySleeper& operator=(const RetrySleeper&) = delete;
  virtual ~RetrySleeper() = default;
  virtual boost::asio::awaitable<void> sleep(RetryDuration delay);
};

}  // namespace patcher::patch::executor::phases
