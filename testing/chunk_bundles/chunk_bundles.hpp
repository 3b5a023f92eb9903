#pragma once
// Bundle files of zstd chunks on disk, with the chunk index a download queue
// needs and the chunks' bytes to check what arrives.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "patcher/patch/manifest/chunk_index.hpp"

namespace chunk_bundles {

// The chunking version the chunk ids are computed with.
inline constexpr std::uint8_t kChunkingVersion = 1;

struct Content {
  std::map<std::int64_t, std::vector<std::uint8_t>> chunks;    // id -> uncompressed bytes
  std::vector<patcher::patch::ManifestChunkIndexEntry> entries;  // in file order per bundle
  std::vector<std::int64_t> order;                             // every chunk, bundle by bundle
  std::uint32_t largest = 0;                                   // uncompressed
};

// Writes root/bundles/<16 hex digits>.bundle: `count` chunks of 4-64 KiB,
// zstd-compressed, with `gap` filler bytes after each. A link
// root/bundles/bundles lets a server rooted at root/bundles answer the
// "/bundles/..." paths too.
void add_bundle(Content& content, const std::filesystem::path& root, std::int64_t bundle_id, int count,
                std::uint32_t seed, std::uint64_t gap = 0, std::uint16_t group = 1);

std::shared_ptr<const patcher::patch::ManifestChunkIndex> index_of(Content content);

}  // namespace chunk_bundles
