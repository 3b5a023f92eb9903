/*
 * Records move from the channel to the buffer and leave it in posts. A failed post outside the
 * final drain sets backoff_; until a tick gets all its posts through, on_records only collects.
 */
#include "duskline/remote_logs/worker.hpp"

namespace duskline::remote_logs {

void drain_channel(RemoteLogBuffer& buffer, RemoteLogChannel& channel) {
  // Only what is waiting now: records arriving meanwhile wait for the next round.
  for (std::size_t n = channel.size(); n > 0; --n) {
    auto r = channel.try_receive();
    // size() was read once before the loop, so an empty receive simply ends the round early.
    if (!r) break;
    push_record(buffer, std::move(*r));
  }
}

bool flush_full_batches(OtlpHttpTransport& transport, RemoteLogBuffer& buffer, RemoteLogChannel& channel) {
  while (buffer.size() >= kBatchRecords) {
    if (!transport.post_batch(buffer)) return false;
    drain_channel(buffer, channel);
  }
  return true;
}

RemoteLogWorker::RemoteLogWorker(std::shared_ptr<RemoteLogChannel> channel, std::unique_ptr<OtlpHttpTransport> transport)
    : channel_(std::move(channel)), transport_(std::move(transport)) {}

void RemoteLogWorker::on_tick() {
  if (!transport_->post_batch(buffer_)) {
    backoff_ = true;
    return;
  }
  // Reached only after a successful post, so this assignment can also end an earlier back-off.
  backoff_ = !flush_full_batches(*transport_, buffer_, *channel_);
}

void RemoteLogWorker::on_records() {
  drain_channel(buffer_, *channel_);
  if (!backoff_) backoff_ = !flush_full_batches(*transport_, buffer_, *channel_);
}

void RemoteLogWorker::final_drain() {
  while (!buffer_.empty()) {
    if (!transport_->post_batch(buffer_)) {
      buffer_.clear();
      return;
    }
  }
}

}  // namespace duskline::remote_logs
