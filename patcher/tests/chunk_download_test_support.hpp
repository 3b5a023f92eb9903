#pragma once
// Bundles of zstd chunks on disk with their chunk index, and a queue wired to
// a scheduler and a download engine, for the chunk download tests.

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "patcher-download/http/transport.hpp"
#include "patcher-download/layers/chunk_digests.hpp"
#include "patcher/patch/executor/chunk_download_queue/queue.hpp"
#include "patcher/patch/executor/download_chunk.hpp"
#include "testing/support/temp_dir.hpp"

namespace chunk_download_test {
namespace cdq = patcher::patch::executor::chunk_download_queue;
namespace eg = patcher::patch::endpoint_groups;

constexpr std::uint8_t kVersion = 1;

struct Content {
  std::map<std::int64_t, std::vector<std::uint8_t>> chunks;  // id -> uncompressed bytes
  std::vector<patcher::patch::ManifestChunkIndexEntry> entries;
  std::vector<std::int64_t> order;  // plan order
  std::uint32_t largest = 0;        // uncompressed
};

// `count` chunks of 4-64 KiB in one bundle file below root/bundles, with
// `gap` filler bytes after each.
inline void add_bundle(Content& content, const std::filesystem::path& root, std::int64_t bundle_id, int count,
                       std::uint32_t seed, std::uint64_t gap = 0, std::uint16_t group = 1) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> file;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> data(4096 + rng() % (60 * 1024));
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>((j / 7) ^ (rng() % 4) ^ seed);
    std::vector<std::uint8_t> packed(ZSTD_compressBound(data.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 1));
    patcher_download::SegmentBytes piece{{std::make_shared<const std::vector<std::uint8_t>>(data), 0, data.size()}};
    const auto id = patcher_download::compute_chunk_id(patcher_download::system_chunk_digests(), kVersion, piece);
    content.entries.push_back({id, bundle_id, file.size(), static_cast<std::int32_t>(packed.size()),
                               static_cast<std::int32_t>(data.size()), group});
    file.insert(file.end(), packed.begin(), packed.end());
    file.insert(file.end(), gap, 0);
    content.largest = std::max<std::uint32_t>(content.largest, static_cast<std::uint32_t>(data.size()));
    content.chunks[id] = std::move(data);
    content.order.push_back(id);
  }
  std::filesystem::create_directories(root / "bundles");
  // Base URLs end before "/bundles/": nginx serves root itself, the fault
  // server looks names up below root/bundles.
  if (!std::filesystem::exists(root / "bundles" / "bundles"))
    std::filesystem::create_directory_symlink(".", root / "bundles" / "bundles");
  testing_support::write_file(root / "bundles" / fmt::format("{:016x}.bundle", static_cast<std::uint64_t>(bundle_id)),
                              std::string(file.begin(), file.end()));
}

inline std::shared_ptr<const patcher::patch::ManifestChunkIndex> index_of(Content content) {
  std::sort(content.entries.begin(), content.entries.end(), [](const auto& a, const auto& b) {
    return static_cast<std::uint64_t>(a.chunk_id) < static_cast<std::uint64_t>(b.chunk_id);
  });
  return std::make_shared<const patcher::patch::ManifestChunkIndex>(std::move(content.entries));
}

// The same local URL under the host name "localhost": another endpoint
// origin for the scheduler, the same server.
inline std::string via_localhost(std::string url) {
  const std::string ip = "http://127.0.0.1:";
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
                          std::move(groups), std::make_shared<eg::SystemClock>(), std::make_shared<ZeroRandom>())
                    : std::make_shared<eg::EndpointGroupScheduler>(std::move(groups));
    auto transport = patcher_download::HttpTransport::create(patcher_download::build_client_config(false));
    auto client = std::make_shared<patcher_download::HttpRangeClient>(transport, patcher_download::RangeClientOptions{});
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
    c.low_queue_bytes = max_queue_bytes / 4;
    c.batch_limits.max_batch_bytes = 512 * 1024;
    c.chunking_version = kVersion;
    c.backoff = {0.01, 0.05};
    return c;
  }
};

}  // namespace chunk_download_test
