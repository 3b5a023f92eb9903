#pragma once
// One attempt of a chunk batch: the multi-range request for the batch's
// ranges of its bundle file, run through the download engine with every
// verified chunk handed to the queue as it arrives, and the outcome reported
// to the endpoint scheduler.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "patcher/patch/endpoint_groups/scheduler.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/download/chunk_download_queue/batch.hpp"
#include "patcher/patch/download/chunk_download_queue/context.hpp"
#include "patcher/patch/download/chunk_download_queue/delivery.hpp"

namespace patcher::patch::executor::chunk_fetch {

inline constexpr std::string_view kFetchTarget = "patcher::patch::executor::chunk_fetch";

// What is known of an attempt, for the batch task's log events.
struct AttemptFacts {
  std::optional<std::uint64_t> request_id;
  std::optional<std::string> endpoint_base_url;
  std::optional<std::string> url;
  std::uint64_t total_range_bytes = 0;
  double elapsed_secs = 0;
  double throughput_mib_s = 0;
};

// What a successful attempt is credited with at its endpoint: the range bytes
// when every chunk of the batch arrived, else only the delivered chunks' bytes.
std::uint64_t credited_bytes(const chunk_download_queue::DownloadBatch& batch, const std::set<std::int64_t>& delivered,
                             std::uint64_t total_range_bytes);

// Releases `selection` on every path (through the scheduler's report when the
// outcome counts for the endpoint).
PatcherResult<void> fetch_batch(const chunk_download_queue::DownloadBatch& batch,
                                endpoint_groups::EndpointSelection& selection,
                                chunk_download_queue::BatchDownloadContext& context,
                                const std::shared_ptr<chunk_download_queue::BatchDeliveryState>& delivery,
                                AttemptFacts& facts);

}  // namespace patcher::patch::executor::chunk_fetch
