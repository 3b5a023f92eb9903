/*
 * Builds in-memory bundles of repeatable chunk data, turns groups of chunk indexes into range
 * requests, and makes a sink that checks what arrives against the chunk ids. An id is computed
 * over the uncompressed bytes, before any compression, so it holds for raw and zstd bundles alike.
 * The same id, cast to unsigned, names the segment in the request and keys the sink's specs, which
 * is how the two match up. The zstd flag given to the request must be the one the bundle was built
 * with.
 */
#include "patcher-download/tests/support/bundle_fixture.hpp"

#include <openssl/evp.h>
#include <zstd.h>

#include <cstring>
#include <fstream>

namespace download_test {
namespace {
class Sha256Digest final : public patcher_download::ChunkDigest {
 public:
  Sha256Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Digest() override { EVP_MD_CTX_free(ctx_); }
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;
  void update(std::span<const std::uint8_t> bytes) override { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Finalizing ends the context and nothing starts it again, so one object serves one digest.
  std::int64_t finish() override {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::uint64_t v = 0;
    // Takes the first eight digest bytes as a little-endian number: a digest starting 01 02 and
    // then six zero bytes gives 0x0201, or 513. A set top bit in md[7] makes the id negative.
    for (int i = 7; i >= 0; --i) v = (v << 8) | md[i];
    return static_cast<std::int64_t>(v);
  }

 private:
  EVP_MD_CTX* ctx_;
};
}  // namespace

patcher_download::ChunkDigestFactory sha256_digests() {
  // The digest kind is ignored: whichever one is asked for, the result is SHA-256.
  return [](std::uint8_t) { return std::make_unique<Sha256Digest>(); };
}

std::int64_t chunk_id_of(const std::vector<std::uint8_t>& bytes) {
  Sha256Digest d;
  d.update(bytes);
  return d.finish();
}

void Bundle::write(const std::filesystem::path& root, const std::string& name) const {
  std::filesystem::create_directories(root / "bundles");
  std::ofstream(root / "bundles" / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bundle make_bundle(std::size_t count, std::size_t chunk_len, bool zstd, std::uint32_t seed) {
  Bundle b;
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t c = 0; c < count; ++c) {
    Chunk chunk;
    chunk.data.resize(chunk_len);
    for (std::size_t i = 0; i < chunk_len; ++i) {
      // The generator state runs on from chunk to chunk, and unsigned wraparound keeps the
      // sequence the same for a given seed.
      x = x * 1103515245u + 12345u;
      // Runs of repeated bytes: compressible but not trivially so.
      chunk.data[i] = static_cast<std::uint8_t>((i % 7 == 0) ? (x >> 16) : (c + i / 64));
    }
    chunk.id = chunk_id_of(chunk.data);
    std::vector<std::uint8_t> stored = chunk.data;
    if (zstd) {
      // Room for the worst case first, then cut down to the size zstd reports.
      stored.resize(ZSTD_compressBound(chunk_len));
      stored.resize(ZSTD_compress(stored.data(), stored.size(), chunk.data.data(), chunk_len, 1));
    }
    chunk.offset = b.bytes.size();
    chunk.stored_len = stored.size();
    b.bytes.insert(b.bytes.end(), stored.begin(), stored.end());
    b.chunks.push_back(std::move(chunk));
  }
  return b;
}

patcher_download::RangeRequest request_for(const Bundle& bundle, const std::string& url,
                                           const std::vector<std::vector<std::size_t>>& groups, bool zstd) {
  patcher_download::RangeRequest r;
  r.url = url;
  for (const auto& group : groups) {
    const auto& first = bundle.chunks[group.front()];
    const auto& last = bundle.chunks[group.back()];
    const auto range_index = r.ranges.size();
    // The end is inclusive: chunks stored at 100 and 150, 50 bytes each, give 100 to 199. A group
    // must be non-empty and in ascending order; a chunk skipped inside it is still covered by the
    // range but gets no segment.
    r.ranges.push_back({first.offset, last.offset + last.stored_len - 1});
    for (auto i : group) {
      const auto& c = bundle.chunks[i];
      r.segments.push_back({static_cast<std::uint64_t>(c.id), range_index, c.offset - first.offset, c.stored_len,
                            c.data.size(), zstd});
    }
  }
  return r;
}

std::shared_ptr<patcher_download::SegmentSink> collecting_sink(const Bundle& bundle, std::shared_ptr<Collected> out) {
  patcher_download::SpecMap specs;
  for (const auto& c : bundle.chunks) specs[static_cast<std::uint64_t>(c.id)] = {c.id, 2};
  return std::make_shared<patcher_download::VerifyingSegmentSink>(
      std::move(specs), sha256_digests(),
      [out](const patcher_download::RangeSegment& s, const patcher_download::SegmentBytes& bytes)
          -> patcher_download::DownloadResult<> {
        // Guards the map against deliveries from several threads; the captured pointer keeps it
        // alive as long as the handler.
        std::lock_guard lock(out->mutex);
        out->segments[s.segment_id] = patcher_download::join(bytes);
        return {};
      });
}

}  // namespace download_test
