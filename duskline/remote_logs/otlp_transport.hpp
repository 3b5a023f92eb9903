#pragma once
// OtlpHttpTransport: posts the oldest records of the buffer (at most 128) as
// one OTLP batch, authenticated with the current registry bearer token.
//
// Outcomes of one post: accepted (status below 400): the batch leaves the
// buffer. No token: nothing is sent, the records stay. 401 or 403: the batch
// stays for the next tick (the token may be refreshed). A refusal for good
// (any other 4xx except 408 and 429): the batch is dropped with one WARN and
// counted. A transient failure (no response, 408, 429, 5xx, after the
// sender's own retries): the batch stays, but after kMaxTransientFailures
// such posts of the same front batch it is dropped the same way, so one bad
// batch never blocks everything behind it.
//
// Owned by the worker; the token source and the masker are shared.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "duskline/remote_logs/batch_sender.hpp"
#include "duskline/remote_logs/buffer.hpp"
#include "runtime/log_secrets.hpp"

namespace duskline::remote_logs {

inline constexpr std::size_t kBatchRecords = 128;
inline constexpr int kMaxTransientFailures = 10;
inline constexpr std::string_view kTransportTarget = "duskline::remote_logs::otlp_http_transport";

// Reads the current registry bearer token (a copy under the slot's read lock).
using TokenSource = std::function<std::string()>;

struct UploadCounters {
  std::uint64_t batches_sent = 0;
  std::uint64_t records_sent = 0;
  std::uint64_t batches_dropped = 0;  // refused for good or too many transient failures
  std::uint64_t records_dropped = 0;
};

class OtlpHttpTransport {
 public:
  OtlpHttpTransport(std::unique_ptr<LogBatchSender> sender, TokenSource token, long pid,
                    std::shared_ptr<runtime::log::SecretMasker> masker = nullptr);
  OtlpHttpTransport(const OtlpHttpTransport&) = delete;
  OtlpHttpTransport& operator=(const OtlpHttpTransport&) = delete;

  // True when the buffer was empty or the collector accepted the batch.
  bool post_batch(RemoteLogBuffer& buffer);
  const UploadCounters& counters() const { return counters_; }

 private:
  void drop_front_batch(RemoteLogBuffer& buffer, std::size_t n, const std::string& reason);

  std::unique_ptr<LogBatchSender> sender_;
  TokenSource token_;
  long pid_;
  std::shared_ptr<runtime::log::SecretMasker> masker_;
  int front_failures_ = 0;
  UploadCounters counters_;
};

}  // namespace duskline::remote_logs
