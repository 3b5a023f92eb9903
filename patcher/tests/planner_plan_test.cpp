// The planner's rules as tables of cases: selection errors, removal order,
// slicing, chunk sources, owners and dependencies, input ownership and
// cancellation.

#include <gtest/gtest.h>

#include "patcher/patch/database/planning_input_read.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "testing/plan_tools/plan_checker.hpp"
#include "patcher/tests/support/planner_test_support.hpp"

namespace planner_test {
namespace {

using pp::planner::kSourceCache;
using pp::planner::kSourceDownload;
using pp::planner::path_id;

class PlannerPlanTest : public ::testing::Test, protected PlannerHarness {
 protected:
  // Plans against a new database and reader. The configure callback runs after construction and
  // before planning, because tags and patterns are set as fields of the planner and not through
  // its settings.
  pp::PatcherResult<PatchPlan> plan_for(const ManifestBuilder& target, const plan_tools::MemInstall& installed,
                                        pp::planner::PlannerSettings settings = {},
                                        std::function<void(pp::planner::PatchPlanner&)> configure = {}) {
    auto reader = target.reader();
    auto db = database(installed);
    pp::planner::PatchPlanner planner(db, reader, settings, pool);
    if (configure) configure(planner);
    return plan(planner);
  }
  // Gives the install that results from the manifest, so a planner run against the same manifest
  // should find nothing to do.
  plan_tools::MemInstall install_of(const ManifestBuilder& m) {
    return plan_tools::install_from_manifest(m.manifest, *m.reader()->chunk_index());
  }
};

TEST_F(PlannerPlanTest, SelectionErrors) {
  struct Case {
    const char* name;
    std::function<void(ManifestBuilder&)> build;
    // Left empty by cases that need nothing but the manifest; plan_for checks it before the call.
    std::function<void(pp::planner::PatchPlanner&)> configure;
    // An empty text means that planning must fail, with no demand on the message.
    std::string error;
  };
  const std::vector<Case> cases{
      {"same path twice", [](ManifestBuilder& m) { m.file("x", {1}); m.file("x", {1}); }, {},
       "File x has a conflict with another file of the same name"},
      {"file where a directory is", [](ManifestBuilder& m) {
         // The directory's id is the path id of "a", and f names it as its parent. Declaring the
         // directory is no conflict by itself: the error names a/f, the file that first needs "a"
         // as a directory after file a has taken the path.
         m.dir(static_cast<std::int64_t>(path_id("a")), 0, "a");
         m.file("a", {1});
         m.file("f", {1}, static_cast<std::int64_t>(path_id("a")));
       }, {}, "File a/f has a directory conflict with another file"},
      {"update tags outside install tags", [](ManifestBuilder& m) {
         // The tag exists in the manifest, but the callback sets just the update tags, so hd is
         // not among the install tags.
         m.manifest.tags.push_back({1, "hd"});
         m.file("x", {1});
       }, [](pp::planner::PatchPlanner& p) { p.update_tags = {"hd"}; },
       "Invalid state: Update tags must be a subset of install tags"},
      {"bad update pattern", [](ManifestBuilder& m) { m.file("x", {1}); },
       [](pp::planner::PatchPlanner& p) { p.update_patterns = {"[a"}; },
       "Invalid state: Error creating update pattern matcher"},
      {"bad exclude pattern", [](ManifestBuilder& m) { m.file("x", {1}); },
       [](pp::planner::PatchPlanner& p) { p.unknown_exclude_patterns = {"[a"}; },
       "Invalid state: Error creating unknown exclude pattern matcher"},
      {"unsafe name", [](ManifestBuilder& m) { m.file("..", {1}); }, {}, ""},
      {"directory named before the file that takes its path", [](ManifestBuilder& m) {
         // The same clash with the files swapped: a/f comes first and makes "a" a directory, so
         // the file reported is now a.
         m.dir(static_cast<std::int64_t>(path_id("a")), 0, "a");
         m.file("f", {1}, static_cast<std::int64_t>(path_id("a")));
         m.file("a", {1});
       }, {}, "File a has a directory conflict with another file"},
      // With several problems the first in manifest order is the one reported.
      {"a repeated path before an unsafe name", [](ManifestBuilder& m) {
         // The second x is the second file and the unsafe name the third, so x is reported.
         m.file("x", {1}); m.file("x", {1}); m.file("..", {1});
       }, {}, "File x has a conflict with another file of the same name"},
      {"a directory conflict before a repeated path", [](ManifestBuilder& m) {
         // The clash shows at a/f, the second file, ahead of the repeated x at the fourth.
         m.dir(static_cast<std::int64_t>(path_id("a")), 0, "a");
         m.file("a", {1});
         m.file("f", {1}, static_cast<std::int64_t>(path_id("a")));
         m.file("x", {1}); m.file("x", {1});
       }, {}, "File a/f has a directory conflict with another file"},
      {"a repeated path before a directory conflict", [](ManifestBuilder& m) {
         // Here the second x comes before both a and a/f, so the repeated path wins.
         m.dir(static_cast<std::int64_t>(path_id("a")), 0, "a");
         m.file("x", {1}); m.file("x", {1});
         m.file("a", {1});
         m.file("f", {1}, static_cast<std::int64_t>(path_id("a")));
       }, {}, "File x has a conflict with another file of the same name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestBuilder m;
    m.chunk(1, 10);
    c.build(m);
    auto plan = plan_for(m, {}, {}, c.configure);
    ASSERT_FALSE(plan);
    if (!c.error.empty()) EXPECT_EQ(innermost(plan), c.error);
  }
}

// Names that differ just in case must not run into the repeated path error; with nothing
// installed, both need a file plan.
TEST_F(PlannerPlanTest, CaseDifferentPathsAreTwoFiles) {
  ManifestBuilder m;
  m.chunk(1, 10);
  m.file("Data", {1});
  m.file("data", {1});
  auto plan = plan_for(m, {});
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->file_plans.size(), 2u);
}

TEST_F(PlannerPlanTest, IdenticalInstallGivesEmptyPlan) {
  ManifestBuilder m;
  m.chunk(1, 10).chunk(2, 20);
  m.file("x", {1, 2});
  // A file without chunks must also count as unchanged when it is already installed.
  m.file("e", {});
  auto plan = plan_for(m, install_of(m));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->file_plans.empty() && plan->remove_plans.empty() && plan->chunk_entries.empty());
  // The target indices still list both files, although neither needs any work.
  EXPECT_EQ(plan->target_file_indices, (std::vector<std::uint64_t>{0, 1}));
  // The counts are unsigned, so a zero sum means that the three are zero.
  EXPECT_EQ(plan->write_bytes + plan->download_chunk_count + plan->removed_file_count, 0u);
}

TEST_F(PlannerPlanTest, ChunkNeededTwiceIsDownloadedOnceThenCached) {
  ManifestBuilder m;
  m.chunk(7, 10);
  // Chunk 7 is needed three times, twice in a and once in b, which gives one download and two
  // cache reads.
  m.file("a", {7, 7});
  m.file("b", {7});
  auto plan = plan_for(m, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->chunk_entries.size(), 3u);
  EXPECT_EQ(plan->chunk_entries[0].source, kSourceDownload);
  EXPECT_EQ(plan->chunk_entries[1].source, kSourceCache);
  EXPECT_EQ(plan->chunk_entries[2].source, kSourceCache);
  EXPECT_EQ(plan->download_chunk_ids, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(plan->cache_fill_count, 1u);
  ASSERT_EQ(plan->chunk_ref_records.size(), 1u);
  // The count covers the reads from the cache and not the download itself: three entries less one.
  EXPECT_EQ(plan->chunk_ref_records[0].ref_count, 2u);
  EXPECT_EQ(plan->file_plans[0].chunk_ref_count, 1u);
  // File b has to wait for a, which fetches the chunk. The second read inside a adds no edge,
  // since a file does not wait for itself.
  ASSERT_EQ(plan->file_plans[0].dependency_count, 1u);
  EXPECT_EQ(plan->dependency_path_ids[plan->file_plans[0].dependency_start], path_id("b"));
}

TEST_F(PlannerPlanTest, Slicing) {
  struct Case {
    // A limit of 0 means no limit. Otherwise a slice takes whole chunks while they fit: 8192 holds
    // two chunks of 4096, 8191 holds one, and 4095 cannot hold any, which is an error.
    std::uint64_t limit;
    // With {9, 9, 3, 9} installed, chunk 3 already sits at offset 8192. The writes split around
    // it: chunks 1 and 2 form the slice at 0 with 8192 bytes, chunk 4 the one at 12288 with 4096.
    std::vector<std::uint64_t> installed;  // chunk ids of the installed file
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slices;  // offset, length
    std::string error;
  };
  // Target: chunks 1..4 of 4096 bytes each.
  const std::vector<Case> cases{
      {0, {9, 9, 3, 9}, {{0, 8192}, {12288, 4096}}, ""},
      {8192, {}, {{0, 8192}, {8192, 8192}}, ""},
      {8191, {}, {{0, 4096}, {4096, 4096}, {8192, 4096}, {12288, 4096}}, ""},
      {4095, {}, {}, "Invalid state: 4096-byte chunk 0000000000000001 is larger than the slice size of 4095 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ManifestBuilder target;
    for (std::uint64_t id : {1, 2, 3, 4, 9}) target.chunk(id, 4096);
    target.file("f", {1, 2, 3, 4});
    // The copy keeps the chunk table, so the installed file can use chunk 9, which the target file
    // does not contain.
    ManifestBuilder before = target;
    before.manifest.files.clear();
    // An empty list means that no file is installed, not that an empty one is.
    if (!c.installed.empty()) before.file("f", c.installed);
    pp::planner::PlannerSettings settings;
    settings.max_slice_size = c.limit;
    auto plan = plan_for(target, install_of(before), settings);
    if (!c.error.empty()) {
      ASSERT_EQ(innermost(plan), c.error);
      // The outer error names the file, while the innermost one holds the reason.
      EXPECT_EQ(plan.error().to_string(), "Error generating plan for file f");
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().to_string();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& s : plan->slice_plans) got.emplace_back(s.offset, s.length);
    EXPECT_EQ(got, c.slices);
  }
}

TEST_F(PlannerPlanTest, RemovalsOrderedWithDirectoryLinks) {
  ManifestBuilder m;
  m.chunk(1, 10);
  m.file("keep", {1});
  plan_tools::MemInstall installed = install_of(m);
  for (const char* path : {"a/b/f", "a/c/g", "top"}) {
    installed[path_id(path)] = plan_tools::MemFile{path, "xyz", "", 0, 0, {}};
  }
  // Planted straight into the install, since its path leads out of the install root. The removed
  // file count of 3 below leaves it out.
  installed[path_id("../escape")] = plan_tools::MemFile{"../escape", "q", "", 0, 0, {}};
  auto plan = plan_for(m, installed);
  ASSERT_TRUE(plan) << plan.error().to_string();
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& r : plan->remove_plans) {
    // For a directory the target is an index into the plan's directories; for a file it is the
    // path id.
    std::string name = plan->is_directory_removal(r) ? plan->directories[r.target].name : pp::planner::format_id(r.target);
    got.emplace_back(name, r.parent_path_id);
  }
  // A directory comes before its contents, and a subtree is finished before the next one starts: b
  // and its file precede c. A parent id of 0 stands for the root.
  const std::vector<std::pair<std::string, std::uint64_t>> want{
      {"a", 0}, {"b", path_id("a")}, {pp::planner::format_id(path_id("a/b/f")), path_id("a/b")},
      {"c", path_id("a")}, {pp::planner::format_id(path_id("a/c/g")), path_id("a/c")},
      {pp::planner::format_id(path_id("top")), 0}};
  EXPECT_EQ(got, want);  // the escaping path is never a removal
  EXPECT_EQ(plan->removed_file_count, 3u);
  EXPECT_EQ(plan->removed_directory_count, 3u);
  // An index of -1 marks a directory without a parent in the table.
  EXPECT_EQ(plan->directories[0].parent_index, -1);
}

TEST_F(PlannerPlanTest, StoredChunksOfAFileInTwoRunsMakeTheSamePlan) {
  auto chunks = [](ManifestBuilder& m) { m.chunk(1, 10).chunk(2, 10).chunk(3, 10).chunk(4, 10).chunk(5, 10).chunk(9, 10); };
  ManifestBuilder before;
  chunks(before);
  before.file("a", {1, 2, 3});
  before.file("b", {4, 5});
  ManifestBuilder after;
  chunks(after);
  // Chunk 9 is new, while b takes chunk 2 from the old a, and c takes 5 from the old b and 1 from
  // the old a, so the stored rows of both files matter.
  after.file("a", {1, 9, 3});
  after.file("b", {4, 2});
  after.file("c", {5, 1});
  auto db = database(install_of(before));
  auto reader = after.reader();
  auto snapshot = run(pp::database::planning_input_read::read_planning_input_snapshot(
      pp::database::PlanningInputDatabase{}, db, {}));
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  const auto& rows = snapshot->source_chunks;
  ASSERT_EQ(rows.size(), 5u);
  // The first path's first row, the second path's rows, then the first
  // path's other rows: each path's rows still in offset order.
  const std::size_t first_run = rows[1].path_id == rows[0].path_id && rows[2].path_id == rows[0].path_id ? 3 : 2;
  pp::database::PlanningInputSnapshot split = *snapshot;
  split.source_chunks.clear();
  split.source_chunks.push_back(rows[0]);
  // If a's rows come first, a1 a2 a3 b1 b2 becomes a1 b1 b2 a2 a3. The code does not assume which
  // path is first: the leading run has 3 rows for a or 2 for b.
  split.source_chunks.insert(split.source_chunks.end(), rows.begin() + first_run, rows.end());
  split.source_chunks.insert(split.source_chunks.end(), rows.begin() + 1, rows.begin() + first_run);

  pp::planner::PatchPlanner planner(db, reader, {}, pool);
  auto expected = plan(planner, *snapshot);
  ASSERT_TRUE(expected) << expected.error().to_string();
  auto got = plan(planner, split);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(plan_tools::describe_plan(*got), plan_tools::describe_plan(*expected));
  // Without internal reads the stored rows would not affect the plan, and the comparison above
  // would prove nothing.
  EXPECT_GT(expected->internal_read_count, 0u);  // the installed chunks are read
}

TEST_F(PlannerPlanTest, InputFromAnotherDatabaseIsRefused) {
  ManifestBuilder m;
  m.chunk(1, 10);
  m.file("x", {1});
  auto reader = m.reader();
  auto mine = database({});
  // Both databases have the same empty content, so the refusal must come from which database the
  // snapshot holds, not from its rows.
  auto other = database({});
  pp::planner::PatchPlanner planner(mine, reader, {}, pool);
  pp::database::PlanningInputSnapshot snapshot{{other, std::make_shared<const std::vector<pp::database::FileRow>>()}, {}};
  auto plan = this->plan(planner, snapshot);
  EXPECT_EQ(innermost(plan), "Invalid state: planner input snapshot belongs to another database");
}

TEST_F(PlannerPlanTest, CancelledCallerGetsNoPlanAndKeptIdsAreCommitted) {
  ManifestBuilder m;
  m.chunk(1, 10);
  m.file("x", {1});
  auto reader = m.reader();
  auto db = database({});
  pp::planner::PatchPlanner planner(db, reader, {}, pool);
  planner.kept_path_ids = {42};
  runtime::CancellationToken token;
  // The token is cancelled before planning starts, so the result does not depend on timing.
  token.cancel();
  EXPECT_EQ(innermost(plan(planner, pp::database::PlanningInputDatabase{}, token)), "Operation cancelled");
  auto ok = plan(planner);
  ASSERT_TRUE(ok);
  // A successful plan empties the kept ids, so a caller that plans again must set them anew.
  EXPECT_TRUE(planner.kept_path_ids.empty());
}

}  // namespace
}  // namespace planner_test
