/*
 * Builds bundle files on disk together with the data a test needs to fetch and check them. Each
 * add_bundle call makes chunks from a seed, compresses them into one file and appends ids, offsets
 * and bytes to the shared Content; index_of then turns the collected entries into the lookup
 * index.
 */
#include "testing/chunk_bundles/chunk_bundles.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <random>

#include "patcher-download/layers/chunk_digests.hpp"
#include "testing/support/temp_dir.hpp"
#include "patcher/patch/manifest/content_layout.hpp"

namespace chunk_bundles {

void add_bundle(Content& content, const std::filesystem::path& root, std::int64_t bundle_id, int count,
                std::uint32_t seed, std::uint64_t gap, std::uint16_t group) {
  // The seed fixes sizes and bytes, so two bundles with the same seed repeat chunk ids: the map
  // keeps one copy, while entries and order list both.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> file;
  for (int i = 0; i < count; ++i) {
    // Half-random bytes, so zstd has something to do.
    std::vector<std::uint8_t> data(4096 + rng() % (60 * 1024));
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>((j / 7) ^ (rng() % 4) ^ seed);
    std::vector<std::uint8_t> packed(ZSTD_compressBound(data.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 1));
    patcher_download::SegmentBytes piece{{std::make_shared<const patcher_download::ByteVector>(data.begin(), data.end()), 0, data.size()}};
    const auto id =
        patcher_download::compute_chunk_id(patcher_download::system_chunk_digests(), kChunkingVersion, piece);
    // The offset is the file size before this chunk is appended: with a gap of 10 and a first
    // chunk of 3000 packed bytes, the second starts at 3010.
    content.entries.push_back({id, bundle_id, file.size(), static_cast<std::int32_t>(packed.size()),
                               static_cast<std::int32_t>(data.size()), group});
    file.insert(file.end(), packed.begin(), packed.end());
    file.insert(file.end(), gap, 0);
    content.largest = std::max<std::uint32_t>(content.largest, static_cast<std::uint32_t>(data.size()));
    content.chunks[id] = std::move(data);
    content.order.push_back(id);
  }
  std::filesystem::create_directories(root / "bundles");
  if (!std::filesystem::exists(root / "bundles" / "bundles"))
    std::filesystem::create_directory_symlink(".", root / "bundles" / "bundles");
  testing_support::write_file(root / patcher::patch::bundle_path(static_cast<std::uint64_t>(bundle_id)),
                              std::string(file.begin(), file.end()));
}

std::shared_ptr<const patcher::patch::ManifestChunkIndex> index_of(Content content) {
  // Ids compare as unsigned, so a negative id sorts after the positive ones.
  std::sort(content.entries.begin(), content.entries.end(), [](const auto& a, const auto& b) {
    return static_cast<std::uint64_t>(a.chunk_id) < static_cast<std::uint64_t>(b.chunk_id);
  });
  return std::make_shared<const patcher::patch::ManifestChunkIndex>(std::move(content.entries));
}

}  // namespace chunk_bundles
