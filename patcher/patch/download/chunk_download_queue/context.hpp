#pragma once
// BatchDownloadContext: what every batch task of one queue shares. Built once
// with the queue; afterwards only the two outstanding counters change.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "patcher-download/engine/download_engine.hpp"
#include "patcher-download/engine/limiter.hpp"
#include "patcher-download/layers/verify.hpp"
#include "patcher/patch/download/download_settings.hpp"
#include "patcher/patch/endpoint_groups/scheduler.hpp"
#include "patcher/patch/download/chunk_download_queue/batch.hpp"
#include "patcher/patch/download/chunk_download_queue/delivery.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/sync/notifier.hpp"

namespace patcher::patch::executor::chunk_download_queue {

struct BatchDownloadContext {
  // One permit per running attempt; null when batch_concurrency is 0.
  std::shared_ptr<patcher_download::Limiter> batch_semaphore;
  std::uint64_t batch_concurrency = 24;  // 0: no cap
  BatchLimits rebuild_limits;
  RetryBackoffSettings backoff;
  std::uint32_t max_retries = 3;

  std::atomic<std::uint64_t> outstanding_requests{0};
  std::atomic<std::uint64_t> outstanding_compressed_bytes{0};
  // Attempts that have ended and given their endpoint capacity back. The
  // worker loop asks the scheduler again when this moves instead of sitting
  // out a capacity wait that no longer applies.
  std::atomic<std::uint64_t> attempts_ended{0};

  std::shared_ptr<patcher_download::DownloadEngine> engine;
  std::shared_ptr<endpoint_groups::EndpointGroupScheduler> scheduler;
  patcher_download::ChunkDigestFactory digests;
  runtime::CancellationToken cancel;
  // The queue's own sender; dropped when the queue shuts down, so the
  // completion loop ends once the last batch task is gone.
  CompletionSender completion_sender;
  // Wakes the queue's worker loop. An attempt that ends frees room under the
  // outstanding cap, and its chunks may all have arrived (waking the loop)
  // while it still counted, so the end of an attempt wakes the loop too.
  std::shared_ptr<runtime::sync::Notifier> worker_notifier;
  std::uint8_t chunking_version = 0;
  std::optional<std::uint64_t> trace_chunk_id;
  std::optional<std::uint64_t> completion_send_warn_ms;

  bool traces(std::int64_t chunk_id) const {
    return trace_chunk_id && *trace_chunk_id == static_cast<std::uint64_t>(chunk_id);
  }
};

}  // namespace patcher::patch::executor::chunk_download_queue
