/*
 * Decides whether a segment's bytes reach the caller's handler. The expected id is looked up by
 * segment id, the actual one comes from a ready digest or is computed from the pieces, and the
 * handler runs only when the two agree.
 */
#include "patcher-download/layers/verify.hpp"

#include <fmt/format.h>

namespace patcher_download {

std::int64_t compute_chunk_id(const ChunkDigestFactory& digests, std::uint8_t kind, const SegmentBytes& bytes) {
  auto digest = digests(kind);
  for (const auto& piece : bytes) digest->update(piece.bytes());
  return digest->finish();
}

DownloadResult<SegmentVerificationSpec> lookup_verification_spec(const SpecMap& specs, std::uint64_t segment_id) {
  auto it = specs.find(segment_id);
  if (it == specs.end())
    return std::unexpected(
        DownloadError::InvalidRequest{fmt::format("missing verification spec for segment {:016x}", segment_id)});
  return it->second;
}

const SegmentVerificationSpec* VerifyingSegmentSink::find_spec(std::uint64_t segment_id) const {
  auto it = specs_.find(segment_id);
  return it == specs_.end() ? nullptr : &it->second;
}

DownloadResult<> VerifyingSegmentSink::verify_segment(const RangeSegment& segment, const SegmentBytes& bytes,
                                                      std::optional<SegmentDigest> digest) {
  auto spec = lookup_verification_spec(specs_, segment.segment_id);
  if (!spec) return std::unexpected(spec.error());
  // A digest made earlier counts only when its kind is the one the spec asks for, since ids of
  // different kinds cannot be compared; otherwise the pieces are digested here.
  const std::int64_t actual = digest && digest->kind == spec->digest_kind
                                  ? digest->chunk_id
                                  : compute_chunk_id(digests_, spec->digest_kind, bytes);
  // Ids are signed, so the text casts them: -1 prints as ffffffffffffffff, not with a minus sign.
  if (actual != spec->expected_chunk_id)
    return std::unexpected(DownloadError::Verification{
        fmt::format("segment {:016x} expected {:016x} but got {:016x}", segment.segment_id,
                    static_cast<std::uint64_t>(spec->expected_chunk_id), static_cast<std::uint64_t>(actual))});
  return handler_(segment, bytes);
}

}  // namespace patcher_download
