#include <gtest/gtest.h>

#include <vector>

#include "patcher/patch/release/seed_downloader/seed_downloader.hpp"

// The file's names and its using-directive stay in a namespace of their own:
// in a unity batch a directive at file scope would reach the files after it.
namespace seed_downloader_test {
namespace {

using namespace ::patcher::patch;

PatchManifestReader reader_with_chunks() {
  Manifest m;
  m.bundles = {{1, 0, {{10, 100, 1000}, {11, 7, 9}}}, {2, 0, {{-3, -1, 5}}}};  // -1 reads as 2^32 - 1
  return PatchManifestReader::loaded(ManifestHeader{}, std::move(m));
}

TEST(SeedDownloaderTest, AccumulatesDownloadTotals) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    SeedChunkStats expected;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {0, 0, 0, 4, 2}},
      {"one chunk", {10}, {100, 1000, 1, 4, 2}},
      {"duplicates count twice", {10, 10}, {200, 2000, 2, 4, 2}},
      {"unknown id ignored", {99, 11}, {7, 9, 1, 4, 2}},
      {"sizes as unsigned 32-bit", {-3}, {0xFFFFFFFFULL, 5, 1, 4, 2}},
  };
  const PatchManifestReader reader = reader_with_chunks();
  PatchSeedDownloader seeds{runtime::CancellationToken{}};
  ASSERT_TRUE(seed_downloader::scan_seed_source("/some/seed"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedChunkStats stats{55, 66, 77, 4, 2};  // download totals start over, seed totals are kept
    seeds.AccumulateChunkStats(reader, c.ids, stats);
    EXPECT_EQ(stats.download_compressed_bytes, c.expected.download_compressed_bytes);
    EXPECT_EQ(stats.download_uncompressed_bytes, c.expected.download_uncompressed_bytes);
    EXPECT_EQ(stats.download_chunks, c.expected.download_chunks);
    EXPECT_EQ(stats.seed_bytes, c.expected.seed_bytes);
    EXPECT_EQ(stats.seed_chunks, c.expected.seed_chunks);
  }
}

}  // namespace

}  // namespace seed_downloader_test
