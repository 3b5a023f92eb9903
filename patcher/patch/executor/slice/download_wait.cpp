#include "patcher/patch/executor/slice/download_wait.hpp"

#include "patcher/patch/executor/download_chunk.hpp"
#include "patcher/patch/executor/slice/slice_support.hpp"

namespace patcher::patch::executor {

boost::asio::awaitable<PatcherResult<chunk_download_queue::DownloadedChunkHandle>> wait_for_download(
    const ExecutorContext& ctx, std::uint64_t chunk_id) {
  const auto& clock = ctx.wait_stats ? ctx.wait_stats->clock() : steady_clock();
  const auto start = clock.now();
  auto queue = ctx.queue->queue();
  auto done = co_await runtime::run_blocking(
      *ctx.wait_pool, ctx.token,
      [queue, chunk_id](const runtime::CancellationToken&) { return download_chunk(*queue, std::int64_t(chunk_id)); });
  if (ctx.wait_stats) ctx.wait_stats->record(elapsed_ms(start, clock.now()));
  if (!done) co_return std::unexpected(blocking_failure(done.error(), "Chunk download wait"));
  co_return std::move(*done);
}

}  // namespace patcher::patch::executor
