#pragma once
// Bundle files of zstd chunks served by a local nginx, their chunk index, a
// plan order over them, and the scheduler, engine and pool a queue needs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "patcher/patch/download/chunk_download_queue/queue.hpp"
#include "testing/chunk_bundles/chunk_bundles.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/temp_dir.hpp"

namespace chunk_queue_bench {
namespace cdq = patcher::patch::executor::chunk_download_queue;

inline constexpr std::uint8_t kChunkingVersion = chunk_bundles::kChunkingVersion;

struct WorldShape {
  int bundles = 4;
  int chunks_per_bundle = 500;
  // A plan rarely needs every chunk of a bundle: the rest is already on disk.
  // The skipped chunks leave gaps the batches must not merge over.
  double needed_fraction = 0.75;
  // Plan order: file order within a bundle, bundles taking turns in blocks
  // of this many needed chunks, as files of different bundles follow one another.
  int block = 40;
};

struct World {
  explicit World(WorldShape shape = {});

  testing_support::TempDir dir{"orv-chunk-queue-bench"};
  std::shared_ptr<const patcher::patch::ManifestChunkIndex> index;
  std::vector<std::int64_t> plan;  // the external download list
  std::uint64_t plan_compressed_bytes = 0;
  std::uint64_t plan_uncompressed_bytes = 0;
  std::uint32_t largest_chunk = 0;  // uncompressed
  std::unique_ptr<content_services::NginxServer> nginx;
};

// What one queue runs on; fresh per run so nothing carries over.
struct Rig {
  explicit Rig(const World& world);
  cdq::ChunkQueueServices services(const World& world) const;

  std::shared_ptr<runtime::BlockingPool> pool = std::make_shared<runtime::BlockingPool>(128);
  std::shared_ptr<patcher::patch::endpoint_groups::EndpointGroupScheduler> scheduler;
  std::shared_ptr<const patcher_download::DownloadEngine> engine;
  std::shared_ptr<patcher::events::EventEmitter> events = patcher::events::EventEmitter::create();
  runtime::CancellationToken execution;
};

}  // namespace chunk_queue_bench
