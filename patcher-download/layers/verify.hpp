#pragma once
// The verification layer in front of the caller's segment handler: a segment
// reaches the handler only when the chunk id recomputed from its uncompressed
// bytes equals the id the caller expects.
//
// The chunk digest itself is supplied by the caller (ChunkDigestFactory), so
// this library does not fix the digest implementation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "patcher-download/engine/types.hpp"
#include "patcher-download/error/download_error.hpp"
#include "patcher-download/io/bytes.hpp"

namespace patcher_download {

// Incremental chunk digest of one kind: update per piece, finish to the id.
class ChunkDigest {
 public:
  virtual ~ChunkDigest() = default;
  virtual void update(std::span<const std::uint8_t> bytes) = 0;
  virtual std::int64_t finish() = 0;
};
using ChunkDigestFactory = std::function<std::unique_ptr<ChunkDigest>(std::uint8_t kind)>;

std::int64_t compute_chunk_id(const ChunkDigestFactory& digests, std::uint8_t kind, const SegmentBytes& bytes);

struct SegmentVerificationSpec {
  std::int64_t expected_chunk_id = 0;
  std::uint8_t digest_kind = 0;
};
using SpecMap = std::unordered_map<std::uint64_t, SegmentVerificationSpec>;

struct SegmentDigest {
  std::uint8_t kind = 0;
  std::int64_t chunk_id = 0;
};

DownloadResult<SegmentVerificationSpec> lookup_verification_spec(const SpecMap& specs, std::uint64_t segment_id);

// The receiver of finished segments; called concurrently from the reading
// task and the decompression tasks.
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  virtual const SegmentVerificationSpec* find_spec(std::uint64_t segment_id) const = 0;
  virtual const ChunkDigestFactory& digests() const = 0;
  virtual DownloadResult<> verify_segment(const RangeSegment& segment, const SegmentBytes& bytes,
                                          std::optional<SegmentDigest> digest) = 0;
};

using SegmentHandler = std::function<DownloadResult<>(const RangeSegment&, const SegmentBytes&)>;

class VerifyingSegmentSink final : public SegmentSink {
 public:
  VerifyingSegmentSink(SpecMap specs, ChunkDigestFactory digests, SegmentHandler handler)
      : specs_(std::move(specs)), digests_(std::move(digests)), handler_(std::move(handler)) {}

  const SegmentVerificationSpec* find_spec(std::uint64_t segment_id) const override;
  const ChunkDigestFactory& digests() const override { return digests_; }
  DownloadResult<> verify_segment(const RangeSegment& segment, const SegmentBytes& bytes,
                                  std::optional<SegmentDigest> digest) override;

 private:
  SpecMap specs_;
  ChunkDigestFactory digests_;
  SegmentHandler handler_;
};

}  // namespace patcher_download
