#pragma once
// Hand-over of downloaded chunks from the batch tasks to the queue: one
// ChunkCompletion per chunk on the queue's bounded completion channel. A
// chunk is sent successfully at most once per batch, as soon as it has been
// verified, while the rest of the request is still downloading.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "patcher-download/error/download_error.hpp"
#include "patcher-download/io/bytes.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/download/chunk_download_queue/batch.hpp"
#include "runtime/sync/channel.hpp"

namespace patcher::patch::executor::chunk_download_queue {

using ChunkBytes = patcher_download::Buffer;  // never zero-filled when made

struct ChunkCompletion {
  std::int64_t chunk_id = 0;
  std::expected<ChunkBytes, PatcherError> result;  // verified, uncompressed bytes
};

using CompletionChannel = runtime::sync::Channel<ChunkCompletion>;
using CompletionSender = CompletionChannel::Sender;

// Per batch, shared with every deliver_segment call of its requests.
struct BatchDeliveryState {
  BatchDeliveryState(CompletionSender s, std::unordered_map<std::int64_t, std::uint32_t> sizes)
      : sender(std::move(s)), expected_sizes(std::move(sizes)) {}

  std::set<std::int64_t> delivered_copy() const {
    std::lock_guard lock(mutex);
    return delivered;
  }

  CompletionSender sender;
  const std::unordered_map<std::int64_t, std::uint32_t> expected_sizes;
  mutable std::mutex mutex;
  std::set<std::int64_t> delivered;
};

// The segment handler behind the verification layer.
patcher_download::DownloadResult<> deliver_segment(BatchDeliveryState& state, std::uint64_t segment_id,
                                                   const patcher_download::SegmentBytes& data);

// Sends one completion, waiting for room; with a threshold, warns once when
// the send has waited that long. False when the channel is closed (the
// completion is dropped).
bool send_completion(ChunkCompletion completion, CompletionSender& sender, std::optional<std::uint64_t> warn_ms);

// Every chunk of the list not in `delivered` gets its own copy of `error`.
void fail_undelivered_chunks(const std::vector<BatchChunk>& chunks, const std::set<std::int64_t>& delivered,
                             const PatcherError& error, CompletionSender& sender,
                             std::optional<std::uint64_t> warn_ms);

// "Downloaded chunk {:016x} missing from results" for each such chunk.
void fail_missing_from_results(const std::vector<BatchChunk>& chunks, const std::set<std::int64_t>& delivered,
                               CompletionSender& sender, std::optional<std::uint64_t> warn_ms);

PatcherError missing_from_results(std::int64_t chunk_id);

}  // namespace patcher::patch::executor::chunk_download_queue
