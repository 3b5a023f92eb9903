/*
 * Casts the chunk id to the signed form download_chunk takes, awaits it on the context's queue and
 * passes the result through unchanged.
 */
#include "patcher/patch/executor/slice/download_wait.hpp"

#include "patcher/patch/download/download_chunk.hpp"

namespace patcher::patch::executor {

boost::asio::awaitable<PatcherResult<chunk_download_queue::DownloadedChunkHandle>> wait_for_download(
    const ExecutorContext& ctx, std::uint64_t chunk_id) {
  co_return co_await download_chunk(ctx.queue->queue(), std::int64_t(chunk_id));
}

}  // namespace patcher::patch::executor
