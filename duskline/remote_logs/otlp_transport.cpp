/*
 * Copies up to one batch from the front of the buffer, turns it into a JSON body, hands that to
 * the sender and decides from the outcome whether the records leave. Records are removed only
 * after the post, so a kept batch is still in front for a later call. The failure count belongs to
 * the batch at the front, so both paths that remove records also set it back to zero.
 */
#include "duskline/remote_logs/otlp_transport.hpp"

#include <algorithm>
#include <vector>

#include "duskline/remote_logs/otlp_body.hpp"
#include "duskline/remote_logs/token_subject.hpp"
#include "runtime/log.hpp"

namespace duskline::remote_logs {
namespace log = runtime::log;

OtlpHttpTransport::OtlpHttpTransport(std::unique_ptr<LogBatchSender> sender, TokenSource token, long pid,
                                     std::shared_ptr<log::SecretMasker> masker)
    : sender_(std::move(sender)), token_(std::move(token)), pid_(pid), masker_(std::move(masker)) {}

void OtlpHttpTransport::drop_front_batch(RemoteLogBuffer& buffer, std::size_t n, const std::string& reason) {
  buffer.remove_front(n);
  front_failures_ = 0;
  ++counters_.batches_dropped;
  counters_.records_dropped += n;
  // Goes to the file only: the capture layer skips this target.
  log::warn(kTransportTarget, "dropped remote log batch", {log::field("records", n), log::error_field("error", reason)});
}

bool OtlpHttpTransport::post_batch(RemoteLogBuffer& buffer) {
  if (buffer.empty()) return true;
  const std::string token = token_ ? token_() : std::string();
  if (token.empty()) return false;
  // Registered before the post, so the masker already knows the token when the sender runs.
  if (masker_) masker_->add(token);

  const std::size_t n = std::min(kBatchRecords, buffer.size());
  const std::vector<RemoteLogRecord> batch(buffer.records().begin(), buffer.records().begin() + static_cast<std::ptrdiff_t>(n));
  const auto body = build_otlp_body(batch, pid_, extract_token_subject(token));
  const auto outcome = sender_->post(body, token);

  if (outcome.status && *outcome.status < 400) {
    buffer.remove_front(n);
    front_failures_ = 0;
    ++counters_.batches_sent;
    counters_.records_sent += n;
    return true;
  }
  // Returns before the failure count is touched, so these two statuses never bring a batch closer
  // to being dropped.
  if (outcome.status && (*outcome.status == 401 || *outcome.status == 403)) return false;
  if (outcome.status && *outcome.status < 500 && !is_retried(outcome)) {
    drop_front_batch(buffer, n, "remote log batch rejected with status " + std::to_string(*outcome.status));
    return false;
  }
  // With the limit of 10, nine counted failures leave the batch in place and the tenth drops it. A
  // 401 in between neither adds to the count nor resets it.
  if (++front_failures_ >= kMaxTransientFailures) {
    drop_front_batch(buffer, n,
                     outcome.status ? "remote log batch rejected with status " + std::to_string(*outcome.status)
                                    : "posting remote log batch: " + outcome.error);
  }
  return false;
}

}  // namespace duskline::remote_logs
