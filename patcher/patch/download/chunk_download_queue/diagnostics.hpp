#pragma once
// The optional periodic "Chunk download queue state" report.

#include <memory>

namespace patcher::patch::executor::chunk_download_queue {

class ChunkDownloadQueue;

// Reports at once and then every patcher_QUEUE_DIAG_INTERVAL_MS until the
// queue is cancelled.
void run_queue_diagnostics(std::shared_ptr<ChunkDownloadQueue> queue);

}  // namespace patcher::patch::executor::chunk_download_queue
