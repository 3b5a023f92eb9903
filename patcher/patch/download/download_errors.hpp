#pragma once
// The download engine's errors as the patcher's: the distinctions that
// retries and reports look at (cancellation, HTTP status, body reads,
// verification, decompression, I/O) survive the mapping.

#include "patcher-download/error/download_error.hpp"
#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch {

PatcherError map_download_error(const patcher_download::DownloadError& error);

}  // namespace patcher::patch
