/*
 * Prepares what the chunk queue benchmarks run on. A World writes the bundles, draws the needed
 * chunks, interleaves them into a plan and starts nginx over the files. A Rig then points a
 * scheduler at that nginx and builds its own engine, so the World has to stay alive while the Rig
 * downloads.
 */
#include "bench/chunk_queue/bench_world.hpp"

#include <random>

#include "http/transport.hpp"
#include "patcher-download/layers/chunk_digests.hpp"
#include "testing/chunk_bundles/chunk_bundles.hpp"

namespace chunk_queue_bench {

World::World(WorldShape shape) {
  chunk_bundles::Content content;
  std::vector<std::vector<patcher::patch::ManifestChunkIndexEntry>> needed(shape.bundles);
  // The fixed seed draws the same chunks on every run, which keeps runs comparable.
  std::mt19937 pick(99);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  for (int b = 0; b < shape.bundles; ++b) {
    // add_bundle appends to content.entries, so this bundle's chunks start here.
    const auto first = content.entries.size();
    chunk_bundles::add_bundle(content, dir / "www", 0x100 + b, shape.chunks_per_bundle, 7 + b);
    for (auto i = first; i < content.entries.size(); ++i)
      if (coin(pick) < shape.needed_fraction) needed[b].push_back(content.entries[i]);
  }
  largest_chunk = content.largest;
  // Each pass takes one block per bundle. With blocks of 40, a bundle needing 70 chunks gives 40,
  // then 30, then none; the first pass that adds nothing ends the loop.
  for (std::size_t start = 0;; start += shape.block) {
    bool any = false;
    for (const auto& chunks : needed)
      for (std::size_t i = start; i < std::min(chunks.size(), start + shape.block); ++i) {
        any = true;
        plan.push_back(chunks[i].chunk_id);
        plan_compressed_bytes += static_cast<std::uint64_t>(chunks[i].compressed_size);
        plan_uncompressed_bytes += static_cast<std::uint64_t>(chunks[i].uncompressed_size);
      }
    if (!any) break;
  }
  // This gives content away, so largest_chunk is read from it earlier.
  index = chunk_bundles::index_of(std::move(content));
  nginx = std::make_unique<content_services::NginxServer>(dir / "www", dir / "nginx");
}

Rig::Rig(const World& world) {
  // Base URLs end before "/bundles/".
  scheduler = std::make_shared<patcher::patch::endpoint_groups::EndpointGroupScheduler>(
      patcher::patch::endpoint_groups::EndpointGroupMap{{1, {world.nginx->http_url("")}}});
  auto transport = http_client::HttpTransport::create(http_client::build_client_config(false));
  auto client = std::make_shared<patcher_download::HttpRangeClient>(transport, patcher_download::RangeClientOptions{});
  engine = std::make_shared<patcher_download::DownloadEngine>(client, patcher_download::DownloadEngineSettings{},
                                                              execution, nullptr, pool, 4);
}

// The queue gets the same pool the engine was built with.
cdq::ChunkQueueServices Rig::services(const World& world) const {
  return {nullptr, events, world.index, scheduler, engine, pool, patcher_download::system_chunk_digests()};
}

}  // namespace chunk_queue_bench
