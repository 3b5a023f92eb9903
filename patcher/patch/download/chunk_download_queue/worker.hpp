#pragma once
// The queue's worker loop, batch dispatcher and batch tasks.

#include <chrono>
#include <memory>

#include "patcher/patch/endpoint_groups/scheduler.hpp"
#include "patcher/patch/download/chunk_download_queue/batch.hpp"
#include "patcher/patch/download/chunk_download_queue/context.hpp"
#include "runtime/sync/channel.hpp"

namespace patcher::patch::executor::chunk_download_queue {

class ChunkDownloadQueue;

// A batch with the endpoint already reserved for it, from the worker loop to
// the dispatcher.
using BatchMessage = std::pair<DownloadBatch, endpoint_groups::EndpointSelection>;
using BatchChannel = runtime::sync::Channel<BatchMessage>;

class ChunkDownloadWorker {
 public:
  // Turns pending chunks into batches with reserved endpoints until the
  // queue is cancelled.
  static void run(std::shared_ptr<ChunkDownloadQueue> queue);
  // Starts one batch task per batch received; ends when the channel closes.
  static void dispatch_batches(std::shared_ptr<ChunkDownloadQueue> queue, BatchChannel::Receiver receiver);

 private:
  // One pass: false when no batch could be built or the outstanding cap is reached.
  static bool run_pass(ChunkDownloadQueue& queue);
};

// The batch task: one multi-range request per attempt, verified chunks to the
// queue as they arrive, retries of only the missing chunks with backoff; every
// chunk ends delivered or with the batch's error.
void download_batch(DownloadBatch batch, endpoint_groups::EndpointSelection selection,
                    std::shared_ptr<BatchDownloadContext> context);

// Whether a failed attempt cools the endpoint down.
bool counts_against_endpoint(const PatcherError& error);

}  // namespace patcher::patch::executor::chunk_download_queue
