/*
 * Passes chunks from a running batch to the queue's completion channel, as successes or as
 * failures. deliver_segment checks the size of an arriving segment, records its id under the batch
 * mutex and sends the bytes. When a batch ends, the fail functions take a copy of the recorded ids
 * and send an error for each chunk not among them.
 */
#include "patcher/patch/download/chunk_download_queue/delivery.hpp"

#include <fmt/format.h>

#include <chrono>

#include "runtime/log.hpp"

namespace patcher::patch::executor::chunk_download_queue {
namespace {
// Deliveries log under the queue worker's target, whose thread runs them.
constexpr std::string_view kDeliveryTarget = "patcher::patch::executor::chunk_download_queue::queue::worker";

std::uint64_t id_bits(std::int64_t id) { return static_cast<std::uint64_t>(id); }
}  // namespace

patcher_download::DownloadResult<> deliver_segment(BatchDeliveryState& state, std::uint64_t segment_id,
                                                   const patcher_download::SegmentBytes& data) {
  const auto id = static_cast<std::int64_t>(segment_id);
  // Read without the mutex, which is fine for a map that is const after construction.
  const auto expected = state.expected_sizes.find(id);
  if (expected == state.expected_sizes.end())
    return std::unexpected(patcher_download::DownloadError::InvalidRequest{
        fmt::format("segment {:016x} missing expected size", segment_id)});
  const auto length = patcher_download::total_length(data);
  // Tested before the id is recorded, so a segment of the wrong size does not block a correct one
  // from a later attempt.
  if (length != expected->second)
    return std::unexpected(patcher_download::DownloadError::InvalidRequest{
        fmt::format("segment {:016x} expected {} bytes but got {} bytes", segment_id, expected->second, length)});
  {
    // The lock ends before the send, which may wait for room in the channel. The id is recorded
    // first, so a chunk counts as delivered even if the channel turns out to be closed.
    std::lock_guard lock(state.mutex);
    if (!state.delivered.insert(id).second) return {};  // the first delivery of a chunk wins
  }
  ChunkBytes bytes;
  // Sharing works only if the single piece spans its whole buffer: 4096 of 4096 bytes is shared,
  // 1000 of 4096 is joined into a new buffer.
  if (data.size() == 1 && data[0].offset == 0 && data[0].length == data[0].buffer->size())
    bytes = data[0].buffer;  // passed on without a copy
  else
    bytes = patcher_download::join_buffer(data);
  if (!state.sender.send(ChunkCompletion{id, std::move(bytes)}))
    return std::unexpected(patcher_download::DownloadError::Cancelled{});
  return {};
}

bool send_completion(ChunkCompletion completion, CompletionSender& sender, std::optional<std::uint64_t> warn_ms) {
  if (!warn_ms || *warn_ms == 0) return sender.send(std::move(completion));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*warn_ms);
  const auto chunk_id = completion.chunk_id;
  // Not moved here, because the completion is needed again for the second send after a timeout.
  const auto first = sender.send_until(completion, deadline);
  if (first != runtime::sync::SendStatus::TimedOut) return first == runtime::sync::SendStatus::Sent;
  runtime::log::warn(kDeliveryTarget, "Completion send stalled; waiting",
                     {runtime::log::field("chunk_id", chunk_id), runtime::log::field("timeout_ms", *warn_ms)});
  // This send has no deadline, so there is at most one warning per completion.
  return sender.send(std::move(completion));
}

void fail_undelivered_chunks(const std::vector<BatchChunk>& chunks, const std::set<std::int64_t>& delivered,
                             const PatcherError& error, CompletionSender& sender,
                             std::optional<std::uint64_t> warn_ms) {
  for (const auto& chunk : chunks)
    if (!delivered.contains(chunk.chunk_id))
      (void)send_completion(ChunkCompletion{chunk.chunk_id, std::unexpected(error.clone())}, sender, warn_ms);
}

PatcherError missing_from_results(std::int64_t chunk_id) {
  return PatcherError::invalid_state(fmt::format("Downloaded chunk {:016x} missing from results", id_bits(chunk_id)));
}

void fail_missing_from_results(const std::vector<BatchChunk>& chunks, const std::set<std::int64_t>& delivered,
                               CompletionSender& sender, std::optional<std::uint64_t> warn_ms) {
  for (const auto& chunk : chunks)
    if (!delivered.contains(chunk.chunk_id))
      (void)send_completion(ChunkCompletion{chunk.chunk_id, std::unexpected(missing_from_results(chunk.chunk_id))},
                            sender, warn_ms);
}

}  // namespace patcher::patch::executor::chunk_download_queue
