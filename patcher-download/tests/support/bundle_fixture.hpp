#pragma once
// Bundles of zstd (or raw) chunks with their expected ids, and the SHA-256
// stand-in for the chunk digest used until the chunker's digests are wired in.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "patcher-download/engine/types.hpp"
#include "patcher-download/layers/verify.hpp"

namespace download_test {

patcher_download::ChunkDigestFactory sha256_digests();
std::int64_t chunk_id_of(const std::vector<std::uint8_t>& bytes);

struct Chunk {
  std::vector<std::uint8_t> data;
  std::int64_t id = 0;
  std::uint64_t offset = 0;  // in the bundle
  std::uint64_t stored_len = 0;
};

struct Bundle {
  std::vector<std::uint8_t> bytes;
  std::vector<Chunk> chunks;
  // Writes bundles/<name> under `root`.
  void write(const std::filesystem::path& root, const std::string& name) const;
};

// `count` chunks of `chunk_len` bytes each (compressible, distinct).
Bundle make_bundle(std::size_t count, std::size_t chunk_len, bool zstd, std::uint32_t seed = 1);

// A request for the chunks `indexes` of `bundle`, one range per listed group.
patcher_download::RangeRequest request_for(const Bundle& bundle, const std::string& url,
                                           const std::vector<std::vector<std::size_t>>& groups, bool zstd);

// A verifying sink that records every delivered segment.
struct Collected {
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<std::uint8_t>> segments;
};
std::shared_ptr<patcher_download::SegmentSink> collecting_sink(const Bundle& bundle, std::shared_ptr<Collected> out);

}  // namespace download_test
