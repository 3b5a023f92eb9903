#pragma once
// The slice's side of a downloaded chunk: waits for it through the download
// queue's reader on a thread of the execution's wait pool, so a waiting
// slice holds no blocking-pool thread while the downloads that would wake it
// need one. The wait pool's size bounds the readers waiting at once.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/setup/patch_executor.hpp"

namespace patcher::patch::executor {

// The chunk, which the caller hands back with release_downloaded after its
// copy. Records the wait in the context's chunk wait summary, if any.
boost::asio::awaitable<PatcherResult<chunk_download_queue::DownloadedChunkHandle>> wait_for_download(
    const ExecutorContext& ctx, std::uint64_t chunk_id);

}  // namespace patcher::patch::executor
