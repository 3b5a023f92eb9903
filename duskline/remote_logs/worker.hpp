#pragma once
// The remote-log worker: moves records from the channel into its buffer and
// posts them in batches. RemoteLogWorker holds the decisions and is driven
// by explicit calls (a tick, records waiting, the final drain), so tests run
// it step by step; run_remote_log_worker drives it on the runtime with a
// 3 s ticker and the channel's wake-ups.
//
// Ownership: the worker owns its buffer and transport and shares the channel
// with the capture layer.

#include <chrono>
#include <utility>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "duskline/remote_logs/buffer.hpp"
#include "duskline/remote_logs/channel.hpp"
#include "duskline/remote_logs/otlp_transport.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::remote_logs {

inline constexpr std::chrono::seconds kTickInterval{3};

// Moves every record already waiting in the channel into the buffer.
void drain_channel(RemoteLogBuffer& buffer, RemoteLogChannel& channel);
// While 128 or more records are buffered: post one batch, then drain the
// channel. False at the first failed batch, true when fewer than 128 remain.
bool flush_full_batches(OtlpHttpTransport& transport, RemoteLogBuffer& buffer, RemoteLogChannel& channel);

class RemoteLogWorker {
 public:
  RemoteLogWorker(std::shared_ptr<RemoteLogChannel> channel, std::unique_ptr<OtlpHttpTransport> transport);
  RemoteLogWorker(const RemoteLogWorker&) = delete;
  RemoteLogWorker& operator=(const RemoteLogWorker&) = delete;

  void on_tick();
  // Records are waiting in the channel.
  void on_records();
  // The channel is closed and empty: post until the buffer is empty; at the
  // first failure everything left is discarded.
  void final_drain();

  bool backing_off() const { return backoff_; }
  const RemoteLogBuffer& buffer() const { return buffer_; }
  const OtlpHttpTransport& transport() const { return *transport_; }
  RemoteLogChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<RemoteLogChannel> channel_;
  std::unique_ptr<OtlpHttpTransport> transport_;
  RemoteLogBuffer buffer_;
  bool backoff_ = false;
};

// Runs the worker until the channel is closed and empty (or `token` is
// cancelled); posting runs on `pool`, waiting on `executor`. Detached by the
// caller. `pool` must outlive the task.
void spawn_remote_log_worker(boost::asio::any_io_executor executor, runtime::BlockingPool& pool,
                             std::shared_ptr<RemoteLogWorker> worker, runtime::CancellationToken token);

}  // namespace duskline::remote_logs
