#pragma once
// The slice's side of a downloaded chunk: waits for it through the download
// queue's coroutine reader, which holds no thread while it waits, so any
// number of waiting slices leave the blocking pool to the downloads and the
// file work that wake them.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/setup/patch_executor.hpp"

namespace patcher::patch::executor {

// The chunk, which the caller hands back with release_downloaded after its
// copy. The queue counts the wait in its chunk wait summary, if that is on.
// Cancelled when the execution's token fires (the queue's token is derived
// from it).
boost::asio::awaitable<PatcherResult<chunk_download_queue::DownloadedChunkHandle>> wait_for_download(
    const ExecutorContext& ctx, std::uint64_t chunk_id);

}  // namespace patcher::patch::executor
