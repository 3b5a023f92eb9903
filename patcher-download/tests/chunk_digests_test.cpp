/*
 * Compares the digest factory's incremental result with the chunker's one-shot id over the same
 * bytes.
 */
#include "patcher-download/layers/chunk_digests.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "patcher-chunker/digest/chunk_hash.hpp"

namespace patcher_download {
namespace {

TEST(SystemChunkDigests, PiecewiseDigestEqualsTheChunkersIdForEveryKind) {
  std::vector<std::uint8_t> bytes(70000);
  std::iota(bytes.begin(), bytes.end(), 0);
  auto factory = system_chunk_digests();
  for (std::uint8_t kind : {1, 2, 3, 4}) {
    auto digest = factory(kind);
    std::span<const std::uint8_t> all(bytes);
    // The uneven split, 1000 and then 69000 bytes, shows that the id does not depend on where the
    // pieces are cut.
    digest->update(all.subspan(0, 1000));
    digest->update(all.subspan(1000));
    EXPECT_EQ(digest->finish(), patcher_chunker::compute_chunk_id(all, kind)) << int(kind);
  }
}

}  // namespace
}  // namespace patcher_download
