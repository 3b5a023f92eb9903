/*
 * Pins how PatcherError shows itself: the one-line text, the chain of causes, the debug form, and
 * what clone() keeps. The text covers only the outermost layer, so causes have to be read from
 * chain(), and several kinds turn into a plain invalid-state error when cloned.
 */
#include "patcher/patch/error/patcher_error.hpp"

#include <gtest/gtest.h>

namespace patcher::patch {
namespace {

using P = PatcherError;

TEST(PatcherError, DisplayTexts) {
  struct Case {
    PatcherError error;
    std::string display;
  };
  std::vector<Case> cases;
  // The text leaves out the cause, here and in the HTTP and SQLite rows.
  cases.push_back({P::io(IoError::from_errno(ENOENT)), "IO error"});
  cases.push_back({P::Http{HttpClientError{"timeout"}}, "HTTP error"});
  // Download has no prefix of its own and shows the text of the error it wraps.
  cases.push_back({P::Download{PatchDownloadError{download_failure::HttpStatus{404, "http://h/x"}}},
                   "http status 404 for http://h/x"});
  cases.push_back({P::sqlite(5, "database is locked"), "SQLite metadata error"});
  cases.push_back({P::database(db_error::InvalidApplicationId{1}), "Invalid application ID: 1"});
  // Ids print as sixteen hex digits of the unsigned value: -1 becomes all F, and 4096 becomes 1000
  // after twelve zeros.
  cases.push_back({P::database(db_error::WriteChunkFailed{-1, 4096, SqliteError{19, "x"}}),
                   "Error updating chunk FFFFFFFFFFFFFFFF for file 0000000000001000"});
  cases.push_back({P::database(db_error::UncleanShutdown{12, 34}),
                   "The database wasn't closed cleanly because a journal with size 12 and timestamp 34 exists"});
  cases.push_back({P::ChunkCache{PatchChunkCacheError{cache_error::EntryMissing{255}}},
                   "Chunk cache entry missing for 00000000000000FF"});
  cases.push_back({P::manifest("bad"), "Manifest error: bad"});
  cases.push_back({P::invalid_data("Truncated manifest header"), "Invalid data: Truncated manifest header"});
  cases.push_back({P::ChunkVerification{"id"}, "Chunk verification failed: id"});
  cases.push_back({P::Decompression{"frame"}, "Decompression error: frame"});
  cases.push_back({P::cancelled(), "Operation cancelled"});
  cases.push_back({P::invalid_state("s"), "Invalid state: s"});
  cases.push_back({P::PathConflict{"a conflicts with b"}, "a conflicts with b"});
  cases.push_back({P::Path{"p"}, "Path error: p"});
  cases.push_back({P::Sql{-3, "m"}, "SQL error (-3): m"});
  cases.push_back({P::PatchVerifier{PatchVerifierError{verifier_error::OverlappingChunk{9}}},
                   "Overlapping chunk at offset 9"});
  // A context hides the text of the error below it.
  cases.push_back({P::with_context("Error loading patch database", P::cancelled()), "Error loading patch database"});
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display) << c.error.debug_string();
}

TEST(PatcherError, ContextLayersChainOutermostFirst) {
  auto e = P::with_context("outer", P::with_context("inner", P::manifest("broken")));
  EXPECT_EQ(e.to_string(), "outer");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner", "Manifest error: broken"}));
  // Both layers are removed in one call, not just the outer one.
  EXPECT_TRUE(e.without_context().is<P::Manifest>());

  auto io = P::with_context("a", P::with_context("b", P::io(IoError::from_errno(ENOENT))));
  auto chain = io.chain();
  // Two contexts, the IO error and its system cause make four entries. An ASSERT, because the
  // indexing below depends on it.
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[2], "IO error");
  EXPECT_EQ(chain[3], "No such file or directory (os error 2)");
}

TEST(PatcherError, RepairerWrapsItsSource) {
  // The wrapped error is boxed because a PatcherError cannot contain itself by value. The wrapper
  // adds no entry to the chain: two texts, not three.
  P e = P::PatchRepairer{PatchRepairerError{repairer_error::PurgeFailed{Box<P>(P::invalid_state("x"))}}};
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"Error purging database", "Invalid state: x"}));
}

// A clone may differ in kind and text from its original. SQLite, database and updater errors
// become invalid-state errors holding only a message, so code that branches on the kind must look
// at the original.
TEST(PatcherError, CloneRules) {
  struct Case {
    PatcherError original;
    std::string display;
    bool has_cause;
  };
  std::vector<Case> cases;
  cases.push_back({P::sqlite(5, "database is locked"), "Invalid state: SQLite error: database is locked", false});
  cases.push_back({P::Http{HttpClientError{"reset"}}, "http request failed: reset", false});
  // Only the message survives; the failure kind is dropped.
  cases.push_back({P::PatchUpdater{PatchUpdaterError{updater_error::UpdateFailed{VerifyFailureKind::MissingPath, "gone"}}},
                   "Invalid state: gone", false});
  cases.push_back({P::database(db_error::FileNotFound{}), "Invalid state: File does not exist", false});
  // An IO error keeps its system cause, which makes its chain longer than one.
  cases.push_back({P::io(IoError::from_errno(EACCES)), "IO error", true});
  cases.push_back({P::cancelled(), "Operation cancelled", false});
  for (const auto& c : cases) {
    auto copy = c.original.clone();
    EXPECT_EQ(copy.to_string(), c.display);
    EXPECT_EQ(copy.chain().size() > 1, c.has_cause) << copy.debug_string();
  }
  auto io = P::io(IoError::from_errno(EACCES)).clone();
  // The error number survives too, so a caller can still branch on it after cloning.
  EXPECT_EQ(io.get_if<P::Io>()->error.raw_os_error, EACCES);

  // The context layer is kept, and the error below it is cloned by the same rules.
  auto layered = P::with_context("ctx", P::sqlite(1, "m")).clone();
  EXPECT_EQ(layered.chain(), (std::vector<std::string>{"ctx", "Invalid state: SQLite error: m"}));
}

TEST(PatcherError, DebugForms) {
  // The 5 is a field of the info itself, separate from the 13 that EACCES gives in the source.
  WindowsFileAccessErrorInfo info{WindowsFileAccessOperation::DeleteFile, "/i/a", "/i", 5, {{42, "game", std::nullopt}}};
  P e = P::WindowsFileAccess{info, IoError::from_errno(EACCES)};
  EXPECT_EQ(e.debug_string(),
            "WindowsFileAccess { info: WindowsFileAccessErrorInfo { operation: DeleteFile, path: \"/i/a\", directory: "
            "\"/i\", raw_os_error: 5, locking_processes: [WindowsLockingProcessInfo { pid: 42, app_name: "
            "Some(\"game\"), service_name: None }] }, source: Os { code: 13, kind: PermissionDenied, message: "
            "\"Permission denied\" } }");
  // A kind without data prints as its bare name.
  EXPECT_EQ(P::with_context("c", P::cancelled()).debug_string(), "WithContext { context: \"c\", source: Cancelled }");
  // Unlike the display text, the debug form names the wrapping kind around the inner error.
  P download = P::Download{PatchDownloadError{download_failure::HttpStatus{503, "u"}}};
  EXPECT_EQ(download.debug_string(), "Download(HttpStatus { status: 503, url: \"u\" })");
  EXPECT_EQ(P::database(db_error::InvalidApplicationId{7}).debug_string(), "PatchDatabase(InvalidApplicationId(7))");
}

}  // namespace
}  // namespace patcher::patch
