#pragma once
// The plan executor's reader of a chunk that comes from a download: takes it
// from the queue's downloaded chunks or the chunk cache when it is there,
// otherwise claims it in the queue (admitting more of the plan when there is
// room) and waits for it. The caller hands the chunk back with
// ChunkDownloadQueue::release_downloaded when it is done with it: the
// chunk's bytes count against the queue's limit until then.
//
// The coroutine form holds no thread while it waits: it runs on the caller's
// executor and is woken by the queue. The blocking form runs the same steps
// on the calling thread, for callers that are not coroutines.

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/download/chunk_download_queue/queue.hpp"

namespace patcher::patch::executor {

using chunk_download_queue::kChunkWaitTarget;

// The queue is held for as long as the call runs.
boost::asio::awaitable<PatcherResult<chunk_download_queue::DownloadedChunkHandle>> download_chunk(
    std::shared_ptr<chunk_download_queue::ChunkDownloadQueue> queue, std::int64_t chunk_id);

PatcherResult<chunk_download_queue::DownloadedChunkHandle> download_chunk(
    chunk_download_queue::ChunkDownloadQueue& queue, std::int64_t chunk_id);

}  // namespace patcher::patch::executor
