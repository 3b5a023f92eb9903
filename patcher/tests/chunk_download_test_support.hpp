/*
 * Builds the scheduler, download engine, event emitter and cancellation token around a chunk
 * queue, so that a test supplies little more than endpoint groups and a chunk index. A test
 * constructs the rig, adjusts the result of config() and passes services(), a list of ids and a
 * token to the queue's create(). The services are shares of the rig's objects, so test and queue
 * work on the same scheduler, engine and events. The engine is built on the rig's token, so a test
 * that gives the queue that token can cancel both at once.
 */
#pragma once
// A queue wired to a scheduler and a download engine over bundles of zstd
// chunks, for the chunk download tests.

#include <memory>
#include <string>

#include "http/transport.hpp"
#include "patcher-download/layers/chunk_digests.hpp"
#include "patcher/patch/download/chunk_download_queue/queue.hpp"
#include "patcher/patch/download/download_chunk.hpp"
#include "testing/chunk_bundles/chunk_bundles.hpp"
#include "testing/support/temp_dir.hpp"

namespace chunk_download_test {
namespace cdq = patcher::patch::executor::chunk_download_queue;
namespace eg = patcher::patch::endpoint_groups;

constexpr std::uint8_t kVersion = chunk_bundles::kChunkingVersion;
using chunk_bundles::add_bundle;
using chunk_bundles::Content;
using chunk_bundles::index_of;

// The same local URL under the host name "localhost": another endpoint
// origin for the scheduler, the same server.
inline std::string via_localhost(std::string url) {
  const std::string ip = "http://127.0.0.1:";
  // With position 0, rfind() tests for a prefix. A match keeps its port and path, and any other
  // URL is returned unchanged.
  if (url.rfind(ip, 0) == 0) url.replace(0, ip.size(), "http://localhost:");
  return url;
}

// Rotation always starts at a group's first base URL.
class ZeroRandom final : public eg::RandomSource {
 public:
  std::uint64_t next_u64() override { return 0; }
};

struct Rig {
  std::shared_ptr<runtime::BlockingPool> pool = std::make_shared<runtime::BlockingPool>(128);
  std::shared_ptr<eg::EndpointGroupScheduler> scheduler;
  std::shared_ptr<const patcher_download::DownloadEngine> engine;
  std::shared_ptr<patcher::events::EventEmitter> events = patcher::events::EventEmitter::create();
  runtime::CancellationToken execution;

  explicit Rig(eg::EndpointGroupMap groups, bool first_endpoint_first = false) {
    scheduler = first_endpoint_first
                    ? std::make_shared<eg::EndpointGroupScheduler>(
                          std::move(groups), std::make_shared<runtime::SystemClock>(), std::make_shared<ZeroRandom>())
                    : std::make_shared<eg::EndpointGroupScheduler>(std::move(groups));
    auto transport = http_client::HttpTransport::create(http_client::build_client_config(false));
    auto client = std::make_shared<patcher_download::HttpRangeClient>(transport, patcher_download::RangeClientOptions{});
    // The engine is given the pool that exists now. A test that assigns another pool later changes
    // only what services() hands out.
    engine = std::make_shared<patcher_download::DownloadEngine>(client, patcher_download::DownloadEngineSettings{},
                                                                execution, nullptr, pool, 2);
  }

  cdq::ChunkQueueServices services(std::shared_ptr<const patcher::patch::ManifestChunkIndex> index,
                                   std::shared_ptr<patcher::patch::chunk_cache::PatchChunkCache> cache = nullptr) const {
    return {std::move(cache), events, std::move(index), scheduler, engine, pool,
            patcher_download::system_chunk_digests()};
  }

  static cdq::ChunkQueueConfig config(std::uint64_t max_queue_bytes) {
    cdq::ChunkQueueConfig c;
    c.max_queue_bytes = max_queue_bytes;
    // A limit of 256 MiB gives a low mark of 64 MiB. A limit of 0, which means no limit, makes
    // both 0.
    c.low_queue_bytes = max_queue_bytes / 4;
    c.batch_limits.max_batch_bytes = 512 * 1024;
    c.chunking_version = kVersion;
    c.backoff = {0.01, 0.05};
    return c;
  }
};

}  // namespace chunk_download_test
