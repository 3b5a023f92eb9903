#include "bench/chunk_queue/bench_world.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <random>

#include "patcher-download/http/transport.hpp"
#include "patcher-download/layers/chunk_digests.hpp"

namespace chunk_queue_bench {
namespace {

struct Chunk {
  std::int64_t id;
  std::uint32_t compressed, uncompressed;
};

// `count` chunks of 4-64 KiB, back to back in one bundle file below
// root/bundles. Half-random bytes, so zstd has something to do.
std::vector<Chunk> write_bundle(const std::filesystem::path& root, std::int64_t bundle_id, int count,
                                std::uint32_t seed, std::vector<patcher::patch::ManifestChunkIndexEntry>& entries) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> file;
  std::vector<Chunk> chunks;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> data(4096 + rng() % (60 * 1024));
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>((j / 7) ^ (rng() % 4) ^ seed);
    std::vector<std::uint8_t> packed(ZSTD_compressBound(data.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 1));
    patcher_download::SegmentBytes piece{{std::make_shared<const std::vector<std::uint8_t>>(data), 0, data.size()}};
    const auto id =
        patcher_download::compute_chunk_id(patcher_download::system_chunk_digests(), kChunkingVersion, piece);
    entries.push_back({id, bundle_id, file.size(), static_cast<std::int32_t>(packed.size()),
                       static_cast<std::int32_t>(data.size()), 1});
    chunks.push_back({id, static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size())});
    file.insert(file.end(), packed.begin(), packed.end());
  }
  std::filesystem::create_directories(root / "bundles");
  testing_support::write_file(root / "bundles" / fmt::format("{:016x}.bundle", static_cast<std::uint64_t>(bundle_id)),
                              std::string(file.begin(), file.end()));
  return chunks;
}

}  // namespace

World::World(WorldShape shape) {
  std::vector<patcher::patch::ManifestChunkIndexEntry> entries;
  std::vector<std::vector<Chunk>> needed(shape.bundles);
  std::mt19937 pick(99);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  for (int b = 0; b < shape.bundles; ++b)
    for (const auto& c : write_bundle(dir / "www", 0x100 + b, shape.chunks_per_bundle, 7 + b, entries)) {
      largest_chunk = std::max(largest_chunk, c.uncompressed);
      if (coin(pick) < shape.needed_fraction) needed[b].push_back(c);
    }
  for (std::size_t start = 0;; start += shape.block) {
    bool any = false;
    for (const auto& chunks : needed)
      for (std::size_t i = start; i < std::min(chunks.size(), start + shape.block); ++i) {
        any = true;
        plan.push_back(chunks[i].id);
        plan_compressed_bytes += chunks[i].compressed;
        plan_uncompressed_bytes += chunks[i].uncompressed;
      }
    if (!any) break;
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return static_cast<std::uint64_t>(a.chunk_id) < static_cast<std::uint64_t>(b.chunk_id);
  });
  index = std::make_shared<const patcher::patch::ManifestChunkIndex>(std::move(entries));
  nginx = std::make_unique<content_services::NginxServer>(dir / "www", dir / "nginx");
}

Rig::Rig(const World& world) {
  // Base URLs end before "/bundles/".
  scheduler = std::make_shared<patcher::patch::endpoint_groups::EndpointGroupScheduler>(
      patcher::patch::endpoint_groups::EndpointGroupMap{{1, {world.nginx->http_url("")}}});
  auto transport = patcher_download::HttpTransport::create(patcher_download::build_client_config(false));
  auto client = std::make_shared<patcher_download::HttpRangeClient>(transport, patcher_download::RangeClientOptions{});
  engine = std::make_shared<patcher_download::DownloadEngine>(client, patcher_download::DownloadEngineSettings{},
                                                              execution, nullptr, pool, 4);
}

cdq::ChunkQueueServices Rig::services(const World& world) const {
  return {nullptr, events, world.index, scheduler, engine, pool, patcher_download::system_chunk_digests()};
}

}  // namespace chunk_queue_bench
