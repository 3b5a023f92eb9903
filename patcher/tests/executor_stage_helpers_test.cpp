// Symlink target classification and the downloaded-chunk notification.

#include <gtest/gtest.h>

#include "patcher/patch/executor/pipeline/downloaded_chunk.hpp"
#include "patcher/patch/executor/pipeline/symlink_target.hpp"
#include "patcher/patch/manifest/path_id.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::executor {
namespace {

// Backslash is not a separator here: in "a\b/../c" the first component is the whole "a\b", which
// ".." removes, leaving "c". A ".." with nothing left to remove is dropped, so "../../a" gives "a"
// and ".." gives the empty string.
TEST(ExecutorStageHelpers, NormalizesLinkPaths) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {{"x/./y//z", "x/y/z"}, {"a/b/..", "a"}, {"../../a", "a"}, {"/a/", "a"},
                        {"a\\b/../c", "c"},    {"", ""},         {"..", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalize_link_path(c.in), c.out) << c.in;
}

TEST(ExecutorStageHelpers, ClassifiesSymlinkTargets) {
  // Both entries share parent 0 and the name "data", so only the id, made from the full path,
  // tells them apart. That is why "../data" from bin/tool is not a directory when only bin/data is
  // listed.
  const std::vector<Directory> dirs = {{stored_path_id("data"), 0, "data"}, {stored_path_id("bin/data"), 0, "data"}};
  const std::vector<Directory> only_bin_data = {{stored_path_id("bin/data"), 0, "data"}};
  struct Case { const std::vector<Directory>* dirs; const char* link; const char* target; bool directory; };
  const std::vector<Directory> none;
  const Case cases[] = {
      {&none, "bin/tool", "../data/", true},          // trailing slash
      {&dirs, "bin/tool", "../data", true},           // resolves to data
      {&only_bin_data, "bin/tool", "../data", false}, // data is not a directory there
      {&none, "a/b", "..", true},                     // the install root
      {&none, "a/b", "../../..", true},
      {&dirs, "tool", "C:/data", false},              // drive prefix
      {&dirs, "tool", "\\data", false},               // backslash start
      {&only_bin_data, "bin/tool", "/data", true},    // resolved from the link's directory
      {&none, "tool", "x/./y//z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_symlink_target_directory(*c.dirs, c.link, c.target), c.directory) << c.link << " -> " << c.target;
  }
}

TEST(ExecutorStageHelpers, DownloadedChunkIsReportedEachTime) {
  // The scope must exist before the first notification, since the log lines checked below are read
  // from its sink.
  runtime::log::CaptureScope capture;
  auto emitter = events::EventEmitter::create();
  std::vector<events::event::DownloadedChunkRead> seen;
  auto reg = emitter->insert(events::make_handler([&](const events::PatchEvent& e) {
    if (auto* r = std::get_if<events::event::DownloadedChunkRead>(&e)) seen.push_back(*r);
  }));
  notify_downloaded_chunk_read(*emitter, 0x1F, 4096);
  // As a signed id, -1 has all 64 bits set, so the log must print sixteen F digits rather than a
  // minus sign.
  notify_downloaded_chunk_read(*emitter, -1, 7);
  // Stops the test before the indexing below if an event is missing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].chunk_id, 0x1Fu);
  EXPECT_EQ(seen[0].size, 4096u);
  EXPECT_TRUE(capture.sink().contains("Read 4096-byte downloaded chunk 000000000000001F"));
  EXPECT_TRUE(capture.sink().contains("Read 7-byte downloaded chunk FFFFFFFFFFFFFFFF"));
  events::remove(reg);
}

}  // namespace
}  // namespace patcher::patch::executor
