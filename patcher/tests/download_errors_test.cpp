// The download engine's errors mapped onto the patcher's.

#include <gtest/gtest.h>

#include "patcher/patch/download/download_errors.hpp"

namespace patcher::patch {
namespace {
using patcher_download::DownloadError;

TEST(MapDownloadError, KeepsTheDistinctionsRetriesLookAt) {
  struct Case { DownloadError error; std::string text; };
  // The texts pin both the kind of error and the details carried along: InvalidRange{3, 1} must
  // come out as 3-1, and status 503 keeps its URL.
  const std::vector<Case> cases = {
      {DownloadError::Cancelled{}, "Operation cancelled"},
      {DownloadError::InvalidRange{3, 1}, "Invalid data: invalid range 3-1"},
      {DownloadError::SegmentOutOfBounds{"s"}, "Invalid data: s"},
      {DownloadError::HttpRequest{"refused"}, "http request failed: refused"},
      {DownloadError::HttpStatus{503, "u"}, "http status 503 for u"},
      {DownloadError::HttpBodyRead{"stalled"}, "http body read failed: stalled"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_download_error(c.error).to_string(), c.text);
  auto mapped = map_download_error(DownloadError::with_context("batch", DownloadError::Multipart{"bad"}));
  // A fatal check, since the next line dereferences the pointer from get_if.
  ASSERT_TRUE(mapped.is<PatcherError::WithContext>());
  EXPECT_EQ(mapped.get_if<PatcherError::WithContext>()->context, "batch");
  // The wrapped error is mapped too, not just the wrapper: Multipart becomes InvalidData beneath
  // the batch context.
  EXPECT_TRUE(mapped.source()->is<PatcherError::InvalidData>());
  // These two are checked by type rather than by text.
  EXPECT_TRUE(map_download_error(DownloadError::Verification{"v"}).is<PatcherError::ChunkVerification>());
  EXPECT_TRUE(map_download_error(DownloadError::Decompression{"d"}).is<PatcherError::Decompression>());
}

}  // namespace
}  // namespace patcher::patch
