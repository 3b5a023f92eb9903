// The batch task: attempts, retries of the missing chunks, and the final
// completions of a batch.

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <unordered_map>

#include "patcher/patch/download/chunk_download_queue/queue.hpp"
#include "patcher/patch/download/chunk_download_queue/worker.hpp"
#include "patcher/patch/download/chunk_fetch.hpp"
#include "runtime/log.hpp"
#include "runtime/sync/notifier.hpp"

namespace patcher::patch::executor::chunk_download_queue {
namespace {
using runtime::log::field;
using runtime::log::Field;

// The cast keeps the bit pattern, so an id of -1 prints as sixteen f digits in hex().
std::uint64_t bits(std::int64_t id) { return static_cast<std::uint64_t>(id); }
std::string hex(std::int64_t id) { return fmt::format("{:016x}", bits(id)); }

// Fractions are cut off, so a wait of 900 microseconds is logged as 0.
std::uint64_t millis(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Appends `request_id` (only when the attempt took one), then `rest`.
void add_fields(std::vector<Field>& fields, const chunk_fetch::AttemptFacts& facts, std::vector<Field> rest) {
  if (facts.request_id) fields.push_back(field("request_id", *facts.request_id));
  for (auto& f : rest) fields.push_back(std::move(f));
}

std::string or_unknown(const std::optional<std::string>& text) { return text ? *text : "unknown"; }

// Tells the caller which output was filled: `selection` for Selection, `error` for Failed.
enum class Reserved { Selection, Failed };

// Reserves an endpoint for a retry, waiting as the scheduler says.
Reserved reserve_for_retry(BatchDownloadContext& context, const DownloadBatch& batch, std::uint32_t attempt,
                           std::uint32_t max_attempts, std::optional<endpoint_groups::EndpointSelection>& selection,
                           std::optional<PatcherError>& error) {
  // A wait result reserves nothing, so the scheduler has to be asked again after each sleep. These
  // rounds do not use up retries; the loop ends on a selection, a scheduler error or cancellation.
  for (;;) {
    auto reservation = context.scheduler->reserve(batch.endpoint_group_id, batch.total_compressed_bytes);
    if (!reservation) {
      error.emplace(std::move(reservation.error()));
      return Reserved::Failed;
    }
    if (auto* chosen = std::get_if<endpoint_groups::EndpointSelection>(&*reservation)) {
      selection.emplace(std::move(*chosen));
      return Reserved::Selection;
    }
    const std::chrono::nanoseconds wait = std::get<endpoint_groups::ReserveWait>(*reservation).duration;
    std::vector<Field> fields{field("attempt", attempt),
                              field("max_attempts", max_attempts),
                              field("endpoint_group_id", batch.endpoint_group_id),
                              field("wait_ms", millis(wait)),
                              field("bundle_id", batch.bundle_id),
                              field("range_count", batch.ranges.size()),
                              field("chunk_count", batch.chunks.size()),
                              field("total_compressed_bytes", batch.total_compressed_bytes)};
    // The level depends on the length of the wait alone: 251 ms is logged as info, exactly 250 ms
    // still as debug.
    if (wait > std::chrono::milliseconds(250))
      runtime::log::info(kWorkerTarget, "Waiting for patch endpoint cooldown before retrying chunk batch",
                         std::move(fields));
    else
      runtime::log::debug(kWorkerTarget, "Waiting for patch endpoint scheduler capacity before retrying chunk batch",
                          std::move(fields));
    if (!runtime::sync::sleep_unless_cancelled(context.cancel, wait)) {
      error.emplace(PatcherError::cancelled());
      return Reserved::Failed;
    }
  }
}

// The chunks of `batch` not delivered yet, as pending entries in chunk order.
std::vector<ManifestChunkEntry> missing_chunks(const DownloadBatch& batch, const BatchDeliveryState& delivery,
                                               bool& bad_range_index) {
  std::vector<ManifestChunkEntry> missing;
  bad_range_index = false;
  // Held for the whole scan so that the result reflects a single state of the delivered set, which
  // deliver_segment changes under the same mutex.
  std::lock_guard lock(delivery.mutex);
  for (const auto& chunk : batch.chunks) {
    if (delivery.delivered.contains(chunk.chunk_id)) continue;
    // Must come before entry_of, which aborts the process on such an index. Here the caller is
    // told instead and treats the attempt as failed. A chunk already delivered was skipped above
    // and does not set the flag.
    if (chunk.range_index >= batch.ranges.size()) {
      bad_range_index = true;
      continue;
    }
    missing.push_back(batch.entry_of(chunk));
  }
  return missing;
}
}  // namespace

// Looks through any added context to the underlying error. A status of 429 or 503 counts, while
// 404 does not; errors that are neither Http nor Download, such as a cancellation, do not count
// either.
bool counts_against_endpoint(const PatcherError& error) {
  const auto& inner = error.without_context();
  if (inner.is<PatcherError::Http>()) return true;
  if (const auto* download = inner.get_if<PatcherError::Download>()) {
    if (const auto* status = std::get_if<download_failure::HttpStatus>(&download->error.value))
      return status->status == 429 || status->status >= 500;
    return true;  // sending the request or reading the body failed
  }
  return false;
}

// Drives one batch from its first attempt to its last completion. The caller has already reserved
// `selection`, which serves the first attempt; each retry reserves its own. Chunks that arrive are
// sent by deliver_segment during the attempt, and those still undelivered at the end get a failure
// completion here. The batch is taken by value because a retry may replace it with a smaller one,
// and the shared handle keeps the context alive while the task runs.
void download_batch(DownloadBatch batch, endpoint_groups::EndpointSelection selection,
                    std::shared_ptr<BatchDownloadContext> context_handle) {
  auto& context = *context_handle;
  if (batch.chunks.empty()) {
    selection.release();
    return;
  }
  runtime::log::Span span(runtime::log::Level::Debug, kWorkerTarget, "download_batch",
                          {field("chunk_count", batch.chunks.size())});
  const auto warn_ms = context.completion_send_warn_ms;

  std::unordered_map<std::int64_t, std::uint32_t> expected;
  for (const auto& chunk : batch.chunks) {
    // Sizes and deliveries are both keyed by chunk id, so the first arrival of a repeated id would
    // mark both entries as delivered. The batch is therefore refused before any request, and every
    // entry gets a failure, which means the repeated id gets one per entry.
    if (expected.emplace(chunk.chunk_id, chunk.uncompressed_size).second) continue;
    selection.release();
    auto sender = context.completion_sender;
    fail_undelivered_chunks(
        batch.chunks, {},
        PatcherError::invalid_state(fmt::format("Duplicate chunk {} in download batch", hex(chunk.chunk_id))), sender,
        warn_ms);
    return;
  }
  // Created once, outside the attempt loop, so chunks delivered by one attempt stay delivered in
  // the next. Its size table covers the original batch and so still fits after the batch shrinks.
  auto delivery = std::make_shared<BatchDeliveryState>(context.completion_sender, std::move(expected));

  std::uint32_t remaining = context.max_retries;
  // The first try is not a retry: 3 retries make 4 attempts. At UINT32_MAX the sum would wrap to
  // 0, so it stays at the maximum.
  const std::uint32_t max_attempts = context.max_retries == UINT32_MAX ? UINT32_MAX : context.max_retries + 1;
  std::optional<endpoint_groups::EndpointSelection> given(std::move(selection));
  chunk_fetch::AttemptFacts last;
  std::optional<PatcherError> batch_error;
  bool missing_after_success = false;  // the last attempt succeeded without some chunks

  for (;;) {
    if (context.cancel.is_cancelled()) {
      batch_error.emplace(PatcherError::cancelled());
      break;
    }
    // With 3 retries this gives 4 - 3 = 1 for the first attempt and 4 - 0 = 4 for the last. With
    // max_retries at UINT32_MAX both values start equal and counting starts at 0.
    const std::uint32_t attempt = max_attempts > remaining ? max_attempts - remaining : 0;

    std::optional<endpoint_groups::EndpointSelection> current;
    if (given) {
      current = std::move(given);
      // A moved-from optional still holds a value, so without the reset the next round would use
      // the spent selection instead of reserving a new one.
      given.reset();
    } else if (reserve_for_retry(context, batch, attempt, max_attempts, current, batch_error) == Reserved::Failed) {
      break;
    }

    std::optional<patcher_download::Limiter::Permit> permit;
    if (context.batch_semaphore) {
      permit = context.batch_semaphore->acquire(context.cancel);
      // No permit means the wait was cancelled. The endpoint was reserved before the permit was
      // requested, so it has to be released on this way out.
      if (!permit) {
        current->release();
        batch_error.emplace(PatcherError::cancelled());
        break;
      }
    }
    // fetch_add returns the value from before the addition, so the own share is added again to log
    // totals that include this attempt.
    const auto requests = context.outstanding_requests.fetch_add(1) + 1;
    const auto bytes = context.outstanding_compressed_bytes.fetch_add(batch.total_compressed_bytes) +
                       batch.total_compressed_bytes;
    runtime::log::debug(kWorkerTarget, "Starting chunk download batch",
                        {field("attempt", attempt), field("max_attempts", max_attempts),
                         field("chunk_count", batch.chunks.size()),
                         field("batch_compressed_bytes", batch.total_compressed_bytes),
                         field("batch_uncompressed_bytes", batch.total_uncompressed_bytes),
                         field("bundle_id", batch.bundle_id), field("outstanding_requests", requests),
                         field("outstanding_compressed_bytes", bytes)});
    chunk_fetch::AttemptFacts facts;
    auto result = chunk_fetch::fetch_batch(batch, *current, context, delivery, facts);
    // The counters, the permit and attempts_ended are all updated before the notify, so a worker
    // loop woken by it finds the room this attempt has freed. The byte count taken off equals the
    // one added, because `batch` is not replaced until the end of the round.
    context.outstanding_requests.fetch_sub(1);
    context.outstanding_compressed_bytes.fetch_sub(batch.total_compressed_bytes);
    // Given back before the backoff, so a batch that is only waiting to retry does not occupy a
    // concurrency slot.
    permit.reset();
    context.attempts_ended.fetch_add(1);
    if (context.worker_notifier) context.worker_notifier->notify();
    last = facts;

    bool bad_range_index = false;
    // Checked after failures as well as successes, since chunks are delivered while the request is
    // still running and a failed attempt may have completed some or all of them.
    auto missing = missing_chunks(batch, *delivery, bad_range_index);
    // A request that succeeded but left chunks out failed for those chunks:
    // they take the normal retry path rather than failing at once.
    if (result && missing.empty() && !bad_range_index) break;
    // A successful request with gaps is given an error naming the first missing chunk. If the only
    // chunks left have a bad range index, `missing` is empty and the first chunk of the batch is
    // named instead.
    PatcherError error = result ? missing_from_results(missing.empty() ? batch.chunks.front().chunk_id
                                                                       : missing.front().chunk_id)
                                : std::move(result.error());
    const auto error_text = error.to_string();
    {
      std::vector<Field> fields{field("attempt", attempt), field("max_attempts", max_attempts),
                                field("retries_left", remaining)};
      add_fields(fields, facts, {field("endpoint_group_id", batch.endpoint_group_id),
                                        field("endpoint_base_url", or_unknown(facts.endpoint_base_url)),
                                        field("url", or_unknown(facts.url)), field("bundle_id", batch.bundle_id),
                                        field("range_count", batch.ranges.size()),
                                        field("chunk_count", batch.chunks.size()),
                                        field("total_range_bytes", facts.total_range_bytes),
                                        field("elapsed_secs", facts.elapsed_secs),
                                        field("throughput_mib_s", facts.throughput_mib_s), field("error", error_text)});
      runtime::log::info(kWorkerTarget, "Chunk download batch attempt failed", std::move(fields));
    }
    // The request failed, but only after every chunk had been delivered. batch_error stays empty,
    // so the batch is reported as a success.
    if (missing.empty() && !bad_range_index) {
      runtime::log::info(kWorkerTarget, "Chunk download batch already delivered every chunk; not retrying",
                         {field("attempt", attempt), field("max_attempts", max_attempts),
                          field("endpoint_group_id", batch.endpoint_group_id), field("bundle_id", batch.bundle_id),
                          field("chunk_count", batch.chunks.size()), field("error", error_text)});
      break;
    }
    std::optional<DownloadBatch> rebuilt;
    // If nothing arrived, the missing chunks are the whole batch and there is nothing to trim.
    // With a bad range index `missing` is incomplete, and a batch built from it would lose chunks.
    if (!bad_range_index && missing.size() < batch.chunks.size()) {
      PendingChunks only_missing;
      for (const auto& entry : missing) only_missing.insert(entry);
      auto candidate = build_batch(only_missing, {batch.bundle_id, batch.endpoint_group_id}, context.rebuild_limits);
      // The builder stops at its limits or at an overlap. If 5 chunks are missing and it takes
      // only 4, the fifth would belong to no batch, so the result is dropped and the current batch
      // is tried again. Chunks that then arrive a second time are ignored by deliver_segment.
      if (candidate.chunks.size() == missing.size()) rebuilt = std::move(candidate);
    }
    if (remaining == 0) {
      // Remembers which kind of failure ended the batch, because `error` names just one chunk when
      // the request itself succeeded.
      missing_after_success = result.has_value();
      batch_error.emplace(std::move(error));
      break;
    }
    const auto delay = retry_backoff_delay(attempt, context.backoff);
    --remaining;
    {
      std::vector<Field> fields{field("attempt", attempt), field("max_attempts", max_attempts),
                                field("next_attempt", attempt == UINT32_MAX ? attempt : attempt + 1)};
      add_fields(fields, facts, {field("endpoint_group_id", batch.endpoint_group_id),
                                        field("endpoint_base_url", or_unknown(facts.endpoint_base_url)),
                                        field("url", or_unknown(facts.url)), field("retry_after_ms", millis(delay)),
                                        field("bundle_id", batch.bundle_id),
                                        field("range_count", batch.ranges.size()),
                                        field("chunk_count", batch.chunks.size()),
                                        field("total_range_bytes", facts.total_range_bytes),
                                        field("elapsed_secs", facts.elapsed_secs),
                                        field("throughput_mib_s", facts.throughput_mib_s)});
      runtime::log::info(kWorkerTarget, "Requeueing chunk download batch after backoff", std::move(fields));
    }
    // Cancelling during the backoff ends the batch at once, and the remaining chunks are failed as
    // cancelled rather than with the error of the last attempt.
    if (!runtime::sync::sleep_unless_cancelled(context.cancel, delay)) {
      batch_error.emplace(PatcherError::cancelled());
      break;
    }
    // From here on reservations, counters and logs use the smaller batch. The chunks left out have
    // all been delivered, so the final completions lose none.
    if (rebuilt) batch = std::move(*rebuilt);
  }

  // Finishing.
  if (batch_error) {
    std::vector<Field> fields;
    // `last` describes the latest attempt that ran. If none did, it has its default values, with
    // no request id and the URLs logged as unknown.
    add_fields(fields, last, {field("endpoint_group_id", batch.endpoint_group_id),
                                      field("endpoint_base_url", or_unknown(last.endpoint_base_url)),
                                      field("url", or_unknown(last.url)), field("chunk_count", batch.chunks.size()),
                                      field("error", batch_error->to_string())});
    runtime::log::debug(kWorkerTarget, "Chunk download batch failed", std::move(fields));
  }
  {
    std::vector<Field> fields;
    add_fields(fields, last, {field("endpoint_group_id", batch.endpoint_group_id),
                                      field("endpoint_base_url", or_unknown(last.endpoint_base_url)),
                                      field("url", or_unknown(last.url)), field("chunk_count", batch.chunks.size()),
                                      field("total_range_bytes", last.total_range_bytes),
                                      field("elapsed_secs", last.elapsed_secs),
                                      field("throughput_mib_s", last.throughput_mib_s),
                                      field("success", !batch_error.has_value())});
    runtime::log::info(kWorkerTarget, "Finished chunk download batch", std::move(fields));
  }
  // One copy serves both the trace check and the final completions, so the mutex is not held while
  // completions wait for room in the channel.
  const auto delivered = delivery->delivered_copy();
  if (context.trace_chunk_id) {
    const auto traced = static_cast<std::int64_t>(*context.trace_chunk_id);
    // The delivered set is searched too, because a rebuilt batch no longer lists a traced chunk
    // that arrived in an earlier attempt.
    bool listed = delivered.contains(traced);
    for (const auto& chunk : batch.chunks) listed = listed || chunk.chunk_id == traced;
    if (listed && !batch_error)
      runtime::log::info(kWorkerTarget, "Trace chunk present in download results",
                         {field("chunk_id", traced), field("hit", delivered.contains(traced))});
    else if (listed)
      runtime::log::info(kWorkerTarget, "Trace chunk batch failed",
                         {field("chunk_id", traced), field("error", batch_error->to_string()),
                          field("cancelled", batch_error->is<PatcherError::Cancelled>())});
  }
  // A batch that ended with an error passes that error to each undelivered chunk. If the last
  // request succeeded with gaps, each chunk gets a missing-from-results error with its own id
  // instead. After a full success the second branch finds nothing to send.
  if (batch_error && !missing_after_success)
    fail_undelivered_chunks(batch.chunks, delivered, *batch_error, delivery->sender, warn_ms);
  else
    fail_missing_from_results(batch.chunks, delivered, delivery->sender, warn_ms);
  // Still filled only if cancellation was seen before the first attempt took the selection.
  if (given) given->release();
}

}  // namespace patcher::patch::executor::chunk_download_queue
