// The verifier's small helpers: paths, string tables, ancestor walks, path
// builders, times, the directory-chain counts of the database rebuild, and
// the exclusion matcher's rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "patcher/patch/manifest/directory_chain.hpp"
#include "patcher/patch/verifier/exclusion_matcher.hpp"
#include "patcher/patch/verifier/path_builders.hpp"
#include "patcher/patch/verifier/path_case.hpp"
#include "patcher/patch/verifier/scan_string_table.hpp"
#include "patcher/patch/verifier/verify_types.hpp"
#include "runtime/log.hpp"
#include "testing/support/run_awaitable.hpp"

namespace patcher::patch::verifier {
namespace {

namespace asio = boost::asio;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  // An awaitable can only be moved, so it is passed on with std::move; the caller gets the
  // finished value back and the test bodies stay synchronous.
  return testing_support::run_awaitable(io, std::move(aw));
}

TEST(VerifierHelpersTest, PathParent) {
  // Trailing separators are dropped before the split, and the split takes away just one separator:
  // "a/b/" becomes "a/b" and then "a", while "a//b" keeps one slash as "a/". A path whose parent
  // would be empty, such as "/a", has no parent rather than an empty one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b/c", "a/b"}, {"a\\b", "a"}, {"a/b/", "a"},     {"a//b", "a/"}, {"/a/b", "/a"},
      {"a", std::nullopt}, {"/a", std::nullopt}, {"//", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [path, parent] : cases) {
    auto got = path_parent(path);
    // The result is copied into an owned string so that both sides of the comparison are the same
    // optional type, with nullopt standing for no parent.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, parent) << path;
  }
}

TEST(VerifierHelpersTest, SortByPathIdIsTheStableUnsignedOrder) {
  // Ids spread over the range, ids bunched under one top-bits bucket (the
  // comparison sort's case), repeated ids (their order kept) and a short list.
  struct Row {
    std::int64_t path_id = 0;
    // Position in the input. Two rows with the same id differ only here, so this field is what
    // reveals whether a sort kept their order.
    int seq = 0;
  };
  std::vector<std::int64_t> spread, bunched, repeated, few;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 5000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, so this generator is well defined and gives the same
    // ids on every run; a failing index can be reproduced.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    spread.push_back(static_cast<std::int64_t>(x));
    // The shift leaves 24 varying bits at the bottom and the constant fills the top 16, so all
    // 5000 ids share their high bits and differ only far below them.
    bunched.push_back(static_cast<std::int64_t>((x >> 40) | (std::uint64_t{0xABCD} << 48)));
    // Keeps only the top three bits, so the 5000 ids take at most eight distinct values and nearly
    // every comparison is a tie.
    repeated.push_back(static_cast<std::int64_t>((x >> 61) << 61));
    if (i < 40) few.push_back(static_cast<std::int64_t>(x));
  }
  // The database's signed order too, repeated ids included.
  std::vector<std::int64_t> signed_order = repeated;
  // Signed order puts negative ids first, while the unsigned order wants them last. The input is
  // therefore two sorted runs in the wrong sequence, which differs from both random and already
  // sorted input.
  std::stable_sort(signed_order.begin(), signed_order.end());
  std::vector<std::int64_t> signed_spread = spread;
  std::sort(signed_spread.begin(), signed_spread.end());
  for (const auto* ids : {&spread, &bunched, &repeated, &few, &signed_order, &signed_spread}) {
    std::vector<Row> rows;
    // The size is read before the row is added, so the numbering starts at 0 and follows the input
    // order.
    for (std::int64_t id : *ids) rows.push_back({id, static_cast<int>(rows.size())});
    std::vector<Row> expected = rows;
    // The standard stable sort with the same comparison serves as the reference; it defines both
    // the id order and the order among equal ids.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Row& a, const Row& b) { return path_id_less(a.path_id, b.path_id); });
    // Copied before the first sort runs, so that both functions start from the unsorted rows.
    std::vector<Row> sorted = rows;
    stable_sort_by_path_id(rows);
    sort_by_path_id(sorted);
    ASSERT_EQ(rows.size(), expected.size());
    ASSERT_EQ(sorted.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].path_id, expected[i].path_id) << i;
      ASSERT_EQ(rows[i].seq, expected[i].seq) << i;
      ASSERT_EQ(sorted[i].path_id, expected[i].path_id) << i;
      // The order among equal ids is required of sort_by_path_id too, although its name does not
      // say so. Replacing it with an unstable sort would fail here on the repeated ids.
      ASSERT_EQ(sorted[i].seq, expected[i].seq) << i;
    }
  }
}

// Indexes are one-based and 0 means no string, which maps to itself. The first remap(3) moves
// "three" into new slot 1, and remap(1) puts "one" in slot 2. The second remap(3) can no longer
// take the text from the old slot, so it copies it into slot 3. "two" is not asked for and does
// not reach the result.
TEST(VerifierHelpersTest, StringTableRemapMovesOnceAndCopiesAfter) {
  ScanStringTable table({"one", "two", "three"});
  EXPECT_EQ(table.remap(0), 0u);
  EXPECT_EQ(table.remap(3), 1u);
  EXPECT_EQ(table.remap(1), 2u);
  EXPECT_EQ(table.remap(3), 3u);
  EXPECT_EQ(std::move(table).into_strings(), (std::vector<std::string>{"three", "one", "three"}));
}

TEST(VerifierHelpersTest, StringTableRemapBeyondTheTableAborts) {
  // With one string the valid indexes are 0 and 1, so 2 is the first one out of range. The table
  // is built inside the statement because a death test runs that statement in a child process.
  EXPECT_DEATH(
      {
        ScanStringTable table({"a"});
        table.remap(2);
      },
      "string index out of bounds for remap");
}

// a (1) <- a/b (2) <- a/b/c (3); d (4) top level. Ids sorted unsigned.
std::vector<ScannedDirectory> tree() {
  // Each row holds the directory's id, its parent's id (0 at the top level) and the one-based
  // index of its name, which the path tests resolve against {"a", "b", "c", "d"}.
  std::vector<ScannedDirectory> d = {{stored_path_id("a"), 0, 1},
                                     {stored_path_id("a/b"), stored_path_id("a"), 2},
                                     {stored_path_id("a/b/c"), stored_path_id("a/b"), 3},
                                     {stored_path_id("d"), 0, 4}};
  // The ids are computed from the paths, so the order of the rows as written says nothing about
  // the order of their ids.
  std::sort(d.begin(), d.end(), [](auto& x, auto& y) { return path_id_less(x.path_id, y.path_id); });
  return d;
}

TEST(VerifierHelpersTest, ReleaseChainStopsAtTheFirstVisitedDirectory) {
  const auto dirs = tree();
  PathIdSet ids = {stored_path_id("a"), stored_path_id("a/b"), stored_path_id("a/b/c"), stored_path_id("d")};
  PathIdSet visited;
  // The walk goes from a/b/c through a/b to a, taking each out of the id set and noting it as
  // visited. Only d, which is on another branch, remains.
  release_directory_chain(stored_path_id("a/b/c"), dirs, visited, ids);
  EXPECT_EQ(ids, PathIdSet{stored_path_id("d")});
  // Put back by hand: a second walk that climbed past a/b/c would remove it again, so its survival
  // shows that the visited set ended the walk.
  ids.insert(stored_path_id("a"));
  release_directory_chain(stored_path_id("a/b/c"), dirs, visited, ids);  // stops at once
  EXPECT_TRUE(ids.contains(stored_path_id("a")));
}

TEST(VerifierHelpersTest, MarkExcludedChain) {
  const auto dirs = tree();
  PathIdSet ids = {stored_path_id("a"), stored_path_id("a/b"), stored_path_id("d")};
  PathIdSet excluded;
  // Parent 0 means the file lies at the top level, so only the file itself is marked and no
  // directory leaves the id set.
  mark_excluded_chain(stored_path_id("x.txt"), 0, dirs, excluded, ids);
  EXPECT_EQ(excluded, PathIdSet{stored_path_id("x.txt")});
  // The file's own id is marked first, then a/b and a are both marked and taken out of the id set;
  // d is untouched.
  mark_excluded_chain(stored_path_id("a/b/f"), stored_path_id("a/b"), dirs, excluded, ids);
  EXPECT_EQ(excluded, (PathIdSet{stored_path_id("x.txt"), stored_path_id("a/b/f"), stored_path_id("a/b"), stored_path_id("a")}));
  EXPECT_EQ(ids, PathIdSet{stored_path_id("d")});
  // A parent missing from the list is marked and removed, then the walk stops.
  ids.insert(stored_path_id("zz"));
  mark_excluded_chain(stored_path_id("zz/f"), stored_path_id("zz"), dirs, excluded, ids);
  EXPECT_TRUE(excluded.contains(stored_path_id("zz")));
  EXPECT_FALSE(ids.contains(stored_path_id("zz")));
}

TEST(VerifierHelpersTest, ScanPathsFromParentsAndNames) {
  const std::vector<std::string> dir_strings = {"a", "b", "c", "d"};
  const std::vector<std::string> file_strings = {"f.txt"};
  auto dirs = tree();
  DirectoryPathMemo memo;
  EXPECT_EQ(scan_directory_path(stored_path_id("a/b/c"), dirs, dir_strings, memo), "a/b/c");
  // One call stores the path of every directory on the way up: a, a/b and a/b/c. The repeated call
  // below must give the same answer from a filled memo.
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(scan_directory_path(stored_path_id("a/b/c"), dirs, dir_strings, memo), "a/b/c");
  EXPECT_EQ(scan_file_path(0, 1, dirs, file_strings, dir_strings, memo), "f.txt");
  EXPECT_EQ(scan_file_path(stored_path_id("d"), 1, dirs, file_strings, dir_strings, memo), "d/f.txt");
  // Name index 0 means no name, and 2 is past the single file string. Both give no path, rather
  // than the bare directory.
  EXPECT_EQ(scan_file_path(stored_path_id("d"), 0, dirs, file_strings, dir_strings, memo), std::nullopt);
  EXPECT_EQ(scan_file_path(stored_path_id("d"), 2, dirs, file_strings, dir_strings, memo), std::nullopt);
  // x/y whose parent x is not listed gives y.
  std::vector<ScannedDirectory> orphan = {{stored_path_id("x/y"), stored_path_id("x"), 1}};
  DirectoryPathMemo memo2;
  EXPECT_EQ(scan_directory_path(stored_path_id("x/y"), orphan, {"y"}, memo2), "y");
  // An unlisted parent merely shortens the path, but an unlisted starting directory has no path at
  // all.
  EXPECT_EQ(scan_directory_path(stored_path_id("nope"), orphan, {"y"}, memo2), std::nullopt);
}

TEST(VerifierHelpersTest, NormalisedManifestDirectoryPath) {
  // Each entry is a name and the position of its parent in the same list, with -1 for a top-level
  // entry.
  const std::vector<IndexedDirectory> chain = {{"a", -1}, {".", 0}, {"b", 1}, {"..", 2}, {"c", 3}};
  // Following the parents from entry 4 gives a/./b/../c: the dot is dropped and the double dot
  // cancels b, leaving a/c.
  EXPECT_EQ(normalised_manifest_directory_path(chain, 4), "a/c");
  // A double dot with nothing before it is dropped, so the path cannot climb above the root.
  EXPECT_EQ(normalised_manifest_directory_path({{"..", -1}, {"x", 0}}, 1), "x");
  // One entry may hold several components; the double dot removes only the last of them, q.
  EXPECT_EQ(normalised_manifest_directory_path({{"p/q", -1}, {"..", 0}}, 1), "p");
  // A starting index outside the list gives an empty string. In the next case a parent index
  // outside the list just ends the walk, and "top" counts as the first component.
  EXPECT_EQ(normalised_manifest_directory_path(chain, 9), "");
  EXPECT_EQ(normalised_manifest_directory_path({{"top", 7}, {"x", 0}}, 1), "top/x");
}

TEST(VerifierHelpersTest, CivilTimes) {
  // Times before 1970 are clamped to the epoch, as -5 shows. The third value is one day, 86,400
  // seconds, plus a single nanosecond.
  const std::vector<std::pair<std::int64_t, std::string>> nanos = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {-5, "1970-01-01T00:00:00.000000000Z"},
      {86'400'000'000'001, "1970-01-02T00:00:00.000000001Z"},
      {1'600'000'000'123'456'789, "2020-09-13T12:26:40.123456789Z"},
  };
  for (const auto& [n, text] : nanos) EXPECT_EQ(nanos_to_civil_time(n), text) << n;
  // File times count 100-nanosecond ticks from an earlier epoch, so 5 lies long before 1970 and is
  // clamped too, while one tick past the Unix epoch shows as 100 nanoseconds.
  EXPECT_EQ(file_time_to_civil_time(5), "1970-01-01T00:00:00.000000000Z");
  EXPECT_EQ(file_time_to_civil_time(platform::kUnixEpochFileTime + 1), "1970-01-01T00:00:00.000000100Z");
}

TEST(VerifierHelpersTest, DirectoryChainCounts) {
  using namespace manifest_directories;
  std::vector<DirectoryParent> parents = {{1, 0}, {2, 1}, {3, 2}, {-4, 0}};  // -4 sorts last (unsigned)
  DirectorySet set;
  sort_directory_candidates(set, {-4, 3, 1, 2});
  EXPECT_EQ(set.candidates, (std::vector<std::int64_t>{1, 2, 3, -4}));
  // The single entry refers to directory 2, which also accounts for its parent 1. Directory 3 is a
  // child of 2, not an ancestor, so it stays unreferenced together with -4: 10 extra plus 2 makes
  // 12.
  set.entries = {{2}};
  set.extra_count = 10;
  set.carried = 7;
  EXPECT_EQ(count_unreferenced_directories(set, parents), (DirectoryCounts{7, 1, 10 + 2}));  // 3 and -4 left
  std::unordered_set<std::int64_t> ids = {9, 5};
  remove_directory_chain(9, parents, ids);  // not in the table: only itself
  EXPECT_EQ(ids, std::unordered_set<std::int64_t>{5});
  set.entries.clear();
  // Without entries nothing is accounted for, so all four candidates are added to the 10. The
  // carried 7 passes through unchanged in both cases.
  EXPECT_EQ(count_unreferenced_directories(set, parents), (DirectoryCounts{7, 0, 10 + 4}));
}

TEST(VerifierHelpersTest, ExpectedPathCaseRules) {
  ExpectedPathCase e;
  e.insert("Data/a.txt");
  e.insert("data/A.TXT");  // same key, other casing: ambiguous for good
  e.insert("Data/a.txt");
  // Backslashes become slashes and the outer separators are stripped, so the spelling kept is
  // Game/Readme.txt, as the correction below returns it.
  e.insert("\\Game\\Readme.txt/");
  e.insert("///");
  e.insert("Über/x");
  // Null means there is nothing to correct, either because two spellings compete for the key or
  // because the path already matches. Inserting one of the two spellings again does not settle the
  // ambiguity.
  EXPECT_EQ(e.correction("DATA/a.txt"), nullptr);
  ASSERT_NE(e.correction("game/README.TXT"), nullptr);
  EXPECT_EQ(*e.correction("game/README.TXT"), "Game/Readme.txt");
  EXPECT_EQ(e.correction("Game/Readme.txt"), nullptr);  // already right
  EXPECT_EQ(e.correction("über/x"), nullptr);           // non-ASCII letters compare exactly
  // The ASCII letter X still folds to x here, because the non-ASCII letter before it is identical
  // in both spellings.
  ASSERT_NE(e.correction("Über/X"), nullptr);
}

TEST(VerifierHelpersTest, ExclusionMatcherTable) {
  asio::io_context io;  // outlives the pool (see below)
  runtime::BlockingPool pool{4};
  struct Case {
    std::string path;
    bool excluded;
  };
  // One pattern covers all four: letter case is ignored, a backslash counts as a separator, and
  // the star does not cross a separator, so Logs/sub/a.txt is not excluded.
  const std::vector<Case> cases = {
      {"Logs/a.TXT", true}, {"Logs\\a.txt", true}, {"Logs/sub/a.txt", false}, {"Other/a.txt", false}};
  auto built = ExclusionMatcher::BuildFromInputPaths({"logs/*.txt"}, pool);
  ASSERT_TRUE(built);
  ExclusionMatcher m = std::move(*built);
  for (const Case& c : cases) m.push({c.path, 0, stored_path_id(c.path)});
  // Pushed paths only wait; four are too few to start a batch by themselves, so the explicit
  // submit below is what sends them.
  EXPECT_EQ(m.batches_submitted(), 0u);
  m.SubmitFileMatchingBatch();
  m.SubmitFileMatchingBatch();  // empty: no new tag
  EXPECT_EQ(m.batches_submitted(), 1u);
  for (const Case& c : cases) {
    auto r = run(io, m.IsMatched(stored_path_id(c.path), {}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.excluded) << c.path;
  }
  // An id that was not pushed is an error rather than "not excluded", so a caller that forgets to
  // submit a path finds out.
  auto never = run(io, m.IsMatched(stored_path_id("never/submitted"), {}));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().to_string(), "Invalid state: Error retrieving match result");
}

TEST(VerifierHelpersTest, ExclusionMatcherBatchesAt256AndHonoursCancellation) {
  // The io_context outlives the pool: a batch finishing on a pool thread
  // still releases its hold on the io_context after `run` has returned.
  asio::io_context io;
  runtime::BlockingPool pool{4};
  auto m = std::move(*ExclusionMatcher::BuildFromInputPaths({"*.log"}, pool));
  // One short of a full batch, so nothing is submitted yet; the next push is the 256th and sends
  // the batch without an explicit call.
  for (int i = 0; i < 255; ++i) m.push({std::to_string(i) + ".log", 0, stored_path_id(std::to_string(i) + ".log")});
  EXPECT_EQ(m.batches_submitted(), 0u);
  m.push({"x.bin", 0, stored_path_id("x.bin")});
  EXPECT_EQ(m.batches_submitted(), 1u);
  EXPECT_EQ(m.pending_size(), 0u);
  m.push({"y.log", 0, stored_path_id("y.log")});
  m.SubmitFileMatchingBatch();
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  // The cancelled token wins even though y.log was submitted. The error ends this wait only: the
  // same id is asked for again below and gets its answer.
  auto r = run(io, m.IsMatched(stored_path_id("y.log"), cancelled));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<PatcherError::Cancelled>());
  // Both batches still answer once the token is clear.
  auto y = run(io, m.IsMatched(stored_path_id("y.log"), {}));
  ASSERT_TRUE(y);
  EXPECT_TRUE(*y);
  // No patterns: false without anything submitted, however many are pushed.
  auto empty = std::move(*ExclusionMatcher::BuildFromInputPaths({}, pool));
  for (int i = 0; i < 300; ++i) empty.push({std::to_string(i) + ".log", 0, stored_path_id(std::to_string(i) + ".log")});
  empty.SubmitFileMatchingBatch();
  EXPECT_EQ(empty.batches_submitted(), 0u);
  EXPECT_EQ(run(io, empty.IsMatched(stored_path_id("7.log"), {})).value(), false);
  // This id was not pushed either, yet the answer is false and not an error, because without
  // patterns there is no result to look up.
  EXPECT_EQ(run(io, empty.IsMatched(42, {})).value(), false);
}

TEST(VerifierHelpersTest, BadExcludePatternsAreAllReported) {
  runtime::BlockingPool pool{1};
  runtime::log::CaptureScope capture;
  // The good pattern stands between two bad ones. Compilation must carry on past the first failure
  // to log the second, while the caller gets a single general error without the patterns' details.
  auto r = ExclusionMatcher::BuildFromInputPaths({"[a", "ok/*", "[b"}, pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid state: Error parsing exclude patterns");
  EXPECT_EQ(capture.sink().find("Failed to compile glob pattern").size(), 2u);
}

}  // namespace
}  // namespace patcher::patch::verifier
