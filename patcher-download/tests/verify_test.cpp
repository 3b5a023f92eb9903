/*
 * Runs a table of cases through a verifying sink, each with one five-byte segment, and checks both
 * the error text and whether the handler was called.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "patcher-download/layers/verify.hpp"
#include "patcher-download/tests/support/bundle_fixture.hpp"

namespace patcher_download {
namespace {

// A segment reaches the handler only when its id, taken from a digest of the
// expected digest kind or else recomputed, is the expected one.
TEST(VerifyingSegmentSink, DigestsOfTheExpectedKindAreUsedOthersRecomputed) {
  const std::vector<std::uint8_t> data{'c', 'h', 'u', 'n', 'k'};
  const auto id = download_test::chunk_id_of(data);
  const auto buffer = std::make_shared<const ByteVector>(data.begin(), data.end());
  // The pieces are "ch" and "unk" of one buffer, while the id comes from the whole word, so
  // recomputing has to carry the digest across the piece boundary.
  const SegmentBytes bytes{BytePiece{buffer, 0, 2}, BytePiece{buffer, 2, 3}};
  constexpr std::uint64_t kSegment = 7;
  struct Case {
    const char* name;
    std::int64_t expected;
    std::optional<SegmentDigest> digest;
    std::string error;  // empty: delivered
  };
  // The sink below expects kind 2, so the digest of kind 4 is passed over and the id recomputed.
  // The wrong value 12345 under kind 2 is believed, and shows up in the error as hexadecimal 3039.
  const std::vector<Case> cases = {
      {"recomputed over the pieces", id, std::nullopt, ""},
      {"a digest of another kind is ignored", id, SegmentDigest{4, 12345}, ""},
      {"a digest of the expected kind is taken as it is", id, SegmentDigest{2, 12345},
       fmt::format("segment verification failed: segment 0000000000000007 expected {:016x} but got 0000000000003039",
                   static_cast<std::uint64_t>(id))},
      {"a negative id prints as its 64-bit pattern", -1, std::nullopt,
       fmt::format("segment verification failed: segment 0000000000000007 expected ffffffffffffffff but got {:016x}",
                   static_cast<std::uint64_t>(id))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int handled = 0;
    VerifyingSegmentSink sink({{kSegment, {c.expected, 2}}}, download_test::sha256_digests(),
                              [&](const RangeSegment&, const SegmentBytes&) -> DownloadResult<> {
                                ++handled;
                                return {};
                              });
    auto r = sink.verify_segment(RangeSegment{kSegment, 0, 0, 5, 5, false}, bytes, c.digest);
    // Success maps to an empty string, so one comparison covers delivered and rejected cases.
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error);
    // A mismatch must stop the segment before the handler, not merely report an error afterwards.
    EXPECT_EQ(handled, c.error.empty() ? 1 : 0);
  }
}

}  // namespace
}  // namespace patcher_download
