// The planner's selection and ownership rules as tables: tags and the
// symlink-directory mode, kept and excluded paths, the owners of cached
// chunks and the dependency lists, and the drain of the target-chunk workers.

#include <gtest/gtest.h>

#include <set>

#include "patcher/patch/planner/ids.hpp"
#include "patcher/tests/support/planner_test_support.hpp"
#include "runtime/log.hpp"
#include "testing/plan_tools/plan_checker.hpp"

namespace planner_test {
namespace {

using pp::planner::path_id;

// Plans a built manifest against an in-memory installation. Plans that succeed go through
// check_plan, so the tables below need to state just the rule they are about.
class PlannerSelectionTest : public ::testing::Test, protected PlannerHarness {
 protected:
  // configure runs between building the planner and planning, because tags, kept ids and exclude
  // patterns are members of the planner and not constructor arguments. An empty configure is
  // skipped. A failed plan comes back without the consistency check, so a test can look at its
  // error.
  pp::PatcherResult<PatchPlan> plan_for(const ManifestBuilder& target, const plan_tools::MemInstall& installed,
                                        std::function<void(pp::planner::PatchPlanner&)> configure = {},
                                        pp::planner::PlannerSettings settings = {}) {
    // The reader and the database are locals declared before the planner, so they are destroyed
    // after it.
    auto reader = target.reader();
    auto db = database(installed);
    pp::planner::PatchPlanner planner(db, reader, settings, pool);
    if (configure) configure(planner);
    auto plan = this->plan(planner);
    if (plan) {
      auto problems = plan_tools::check_plan(*plan, *reader, installed);
      EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    }
    return plan;
  }
  // The temporary reader lives until the end of the full expression, which keeps the index valid
  // while install_from_manifest uses it.
  static plan_tools::MemInstall install_of(const ManifestBuilder& m) {
    return plan_tools::install_from_manifest(m.manifest, *m.reader()->chunk_index());
  }
  // The key is the path id that file removals carry as their target, so a test can turn a target
  // back into a path. Adding a path that is already there replaces its entry.
  static void add_file(plan_tools::MemInstall& install, const std::string& path) {
    install[path_id(path)] = plan_tools::MemFile{path, "xyz", "", 0, 0, {}};
  }
};

TEST_F(PlannerSelectionTest, TagsAndSymlinkDirectoryMode) {
  ManifestBuilder m;
  m.chunk(1, 10);
  // Tag id n stands for bit n-1 of a file's mask: id 1 is mask 1 and id 2 is mask 2. Ids 0 and 65
  // have no bit, so naming those tags selects no file.
  m.manifest.tags = {{1, "hd"}, {2, "voice"}, {0, "zero"}, {65, "big"}};
  m.file("u", {1});                          // 0: untagged
  m.file("hd", {1}).tags = 1;                // 1: tag "hd"
  m.file("vo", {1}).tags = 2;                // 2: tag "voice"
  pp::File& link = m.file("ln", {});         // 3: a symlink directory
  link.symlink_target = "u";
  link.is_symlink_directory = 1;
  m.file("w", {1});                          // 4: untagged, after the link
  plan_tools::MemInstall installed;
  // The two tagged files are the whole installation. The untagged files 0 and 4 are missing from
  // it and therefore planned in every row, while a tagged file that the install tags leave out is
  // expected among the removals.
  add_file(installed, "hd");
  add_file(installed, "vo");

  struct Case {
    std::vector<std::string> install_tags, update_tags;
    std::uint64_t mode;
    std::vector<std::uint64_t> plans;  // manifest indices of the file plans, in plan order
    std::set<std::string> removed;
  };
  // Install tags decide which tagged files belong to the installation, update tags which of these
  // get a plan. In the third row both hd and voice are wanted, so nothing is removed, but index 1
  // alone is planned and index 2 stays as it is.
  const std::vector<Case> cases{
      {{}, {}, 0, {0, 4, 3}, {"hd", "vo"}},                // no install tags: only untagged files
      {{"hd"}, {}, 0, {0, 4, 3}, {"vo"}},                  // hd installed, not updated: kept as it is
      {{"hd", "voice"}, {"hd"}, 0, {0, 1, 4, 3}, {}},
      {{"zero", "big"}, {"zero", "big"}, 0, {0, 4, 3}, {"hd", "vo"}},  // ids 0 and 65 give no bit
      {{"hd"}, {"hd"}, 1, {0, 1, 4}, {"vo"}},               // mode 1: symlink directories not updated
      {{}, {}, 2, {0, 4, 3}, {"hd", "vo"}},                 // any other mode: updated, last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.install_tags) + " / " + ::testing::PrintToString(c.update_tags) +
                 " mode " + std::to_string(c.mode));
    auto plan = plan_for(m, installed, [&](pp::planner::PatchPlanner& p) {
      p.install_tags = c.install_tags;
      p.update_tags = c.update_tags;
      p.symlink_directory_mode = c.mode;
    });
    ASSERT_TRUE(plan) << plan.error().to_string();
    // A vector, so the order counts: the link has index 3 but must come after file 4. The removals
    // are compared as a set, without their order.
    std::vector<std::uint64_t> plans;
    for (const auto& f : plan->file_plans) plans.push_back(f.manifest_file_index);
    EXPECT_EQ(plans, c.plans);
    std::set<std::string> removed;
    // No path in this test has a folder, so the targets are file ids. A target that was not
    // installed makes at() throw and fails the test.
    for (const auto& r : plan->remove_plans) removed.insert(installed.at(r.target).path);
    EXPECT_EQ(removed, c.removed);
  }
}

// Each removal as "path<-the removed directory it waits for" (nothing after
// the arrow: link 0).
std::vector<std::string> removals(const PatchPlan& plan, const std::vector<std::string>& known_paths) {
  std::map<std::uint64_t, std::string> by_id;
  for (const std::string& p : known_paths) {
    // Registers the folder prefixes of a path as well as the path, since a removal may name a
    // folder it waits for. For w\x\y the loop adds the empty string, w and w\x, and the line after
    // it adds the full path. Both separators are split here.
    for (std::size_t at = 0; at != std::string::npos; at = p.find_first_of("/\\", at + 1)) by_id[path_id(p.substr(0, at))] = p.substr(0, at);
    by_id[path_id(p)] = p;
  }
  std::vector<std::string> out;
  for (const auto& r : plan.remove_plans) {
    std::string name;
    if (plan.is_directory_removal(r)) {
      // The target of a directory removal is an index into plan.directories, not a path id. The
      // walk goes up by parent_index until it is negative and joins the names with a slash,
      // whatever separator the installed path had. That is why the backslash row expects w/x for
      // the folder but w\x\y for the file.
      for (std::int64_t d = static_cast<std::int64_t>(r.target); d >= 0; d = plan.directories[d].parent_index) {
        name = name.empty() ? plan.directories[d].name : plan.directories[d].name + "/" + name;
      }
    } else {
      // An id outside the known paths is printed as an id, so a wrong removal shows up in the
      // comparison instead of as an empty name.
      name = by_id.contains(r.target) ? by_id[r.target] : pp::planner::format_id(r.target);
    }
    out.push_back(name + "<-" + (r.parent_path_id == 0 ? "" : by_id[r.parent_path_id]));
  }
  return out;
}

TEST_F(PlannerSelectionTest, KeptAndExcludedPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;  // unknown to the manifest unless it names them
    std::vector<std::uint64_t> kept;
    std::vector<std::string> excludes;
    std::vector<std::string> want;
  };
  // Rows come in the database's order: ascending stored (signed) path id.
  ASSERT_LT(pp::stored_path_id("s/keep.sav"), pp::stored_path_id("s/other.tmp"));
  // Path ids do not sort like the names: in folder s the .sav file comes first, in folder u it
  // comes last. The two exclude rows depend on exactly this difference, so the test stops here if
  // it no longer holds.
  ASSERT_LT(pp::stored_path_id("u/other.tmp"), pp::stored_path_id("u/keep.sav"));
  // In folder s the excluded file is seen first and protects s, so s/other.tmp is removed with no
  // folder to wait for. In folder u the other file is seen first and has already listed u for
  // removal, which the excluded file does not take back.
  const std::vector<Case> cases{
      // Only the file: its folder is still removed once empty of everything else.
      {"a kept id keeps its file", {"a/x", "a/y"}, {path_id("a/x")}, {}, {"a<-", "a/y<-a"}},
      {"an excluded file protects its folder for later rows", {"s/keep.sav", "s/other.tmp"}, {}, {"*/*.sav"},
       {"s/other.tmp<-"}},
      {"a folder removed before a row protects it stays removed", {"u/other.tmp", "u/keep.sav"}, {}, {"*/*.sav"},
       {"u<-", "u/other.tmp<-u"}},
      {"a manifest folder is never removed", {"d/junk"}, {}, {}, {"d/junk<-"}},
      {"a file where the manifest has a link goes", {"l"}, {}, {}, {"l<-"}},
      {"unless its id is kept", {"l"}, {path_id("l")}, {}, {}},
      {"backslashes split only without a slash", {"w\\x\\y"}, {}, {}, {"w<-", "w/x<-w", "w\\x\\y<-w\\x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestBuilder m;
    m.chunk(1, 10);
    m.dir(static_cast<std::int64_t>(path_id("d")), 0, "d");
    m.file("f", {1}, static_cast<std::int64_t>(path_id("d")));
    m.file("l", {}).symlink_target = "d";
    plan_tools::MemInstall installed = install_of(m);
    // For l this puts a plain file where the manifest has a link, because both share one path id.
    for (const std::string& p : c.installed) add_file(installed, p);
    auto plan = plan_for(m, installed, [&](pp::planner::PatchPlanner& p) {
      p.kept_path_ids = c.kept;
      p.unknown_exclude_patterns = c.excludes;
    });
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(removals(*plan, c.installed), c.want);
  }
}

TEST_F(PlannerSelectionTest, CacheOwnersAndDependencies) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> before, after;
    // Owner of each cached chunk ("-name" for a removal), with its read count.
    std::map<std::uint64_t, std::pair<std::string, std::uint32_t>> owners;
    std::map<std::string, std::vector<std::string>> waiting;  // plan -> the plans that wait for it
  };
  // In the first row p1 downloads chunk 7 and caches it for p3 and p5; the count 2 leaves out p1's
  // own use. In the second row the removal of gone has to save the chunk for n. In the third row
  // f2 reads chunk 3 straight from the installed f4, so nothing is cached but f4 has to wait for
  // f2.
  const std::vector<Case> cases{
      {"downloaded once, read from the cache twice", {}, {{"p1", {7}}, {"p2", {1}}, {"p3", {7}}, {"p4", {2}}, {"p5", {7}}},
       {{7, {"p1", 2}}}, {{"p1", {"p3", "p5"}}}},
      {"held only by a removed file", {{"gone", {7}}}, {{"n", {7}}}, {{7, {"-gone", 1}}}, {}},
      {"read from an installed file before it is overwritten", {{"f4", {3, 4}}}, {{"f2", {3}}, {"f4", {4, 6}}}, {},
       {{"f2", {"f4"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestBuilder before, after;
    // Both manifests describe the chunks alike, so the rows differ just in which files hold them.
    for (std::uint64_t id : {1, 2, 3, 4, 6, 7}) {
      before.chunk(id, 10);
      after.chunk(id, 10);
    }
    for (const auto& [name, chunks] : c.before) before.file(name, chunks);
    for (const auto& [name, chunks] : c.after) after.file(name, chunks);
    auto plan = plan_for(after, install_of(before));
    ASSERT_TRUE(plan) << plan.error().to_string();
    std::map<std::uint64_t, std::string> names;
    // Names come from both sides: a removed file is known only before, a new one only after.
    for (const auto& [name, chunks] : c.before) names[path_id(name)] = name;
    for (const auto& [name, chunks] : c.after) names[path_id(name)] = name;
    std::map<std::uint64_t, std::pair<std::string, std::uint32_t>> owners;
    for (const auto& r : plan->remove_plans) {
      for (std::uint32_t k = 0; k < r.chunk_ref_count; ++k) {
        // The plans share one record array, and each owns the slice given by its start and count.
        const auto& record = plan->chunk_ref_records[r.chunk_ref_start + k];
        owners[record.chunk_id] = {"-" + names[r.target], record.ref_count};
      }
    }
    std::map<std::string, std::vector<std::string>> waiting;
    for (const auto& f : plan->file_plans) {
      for (std::uint32_t k = 0; k < f.chunk_ref_count; ++k) {
        const auto& record = plan->chunk_ref_records[f.chunk_ref_start + k];
        owners[record.chunk_id] = {names[f.path_id], record.ref_count};
      }
      std::vector<std::uint64_t> ids(plan->dependency_path_ids.begin() + f.dependency_start,
                                     plan->dependency_path_ids.begin() + f.dependency_start + f.dependency_count);
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
      for (std::uint64_t id : ids) waiting[names[f.path_id]].push_back(names[id]);
    }
    // The ids are sorted within a plan, but that is not the order of the names, so the lists are
    // sorted again before comparing.
    for (auto& [plan_name, list] : waiting) std::sort(list.begin(), list.end());
    EXPECT_EQ(owners, c.owners);
    EXPECT_EQ(waiting, c.waiting);
  }
}

TEST_F(PlannerSelectionTest, AFailingTargetChunkWorkerIsDrainedAndItsErrorReturned) {
  for (std::size_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    ManifestBuilder m;
    m.chunk(1, 10);
    // Chunk 99 is not declared in the manifest. With one chunk per file, batches hold at most 256
    // targets, so 600 files make batches of 256, 256 and 88, and in manifest order file 300 falls
    // in the second. The failure thus comes in the middle of the work.
    for (int i = 0; i < 600; ++i) m.file("f" + std::to_string(i), i == 300 ? std::vector<std::uint64_t>{99} : std::vector<std::uint64_t>{1});
    runtime::log::CaptureScope capture;
    pp::planner::PlannerSettings settings;
    settings.worker_limit = workers;
    auto plan = plan_for(m, {}, {}, settings);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().to_string(), "Error finding target chunks");
    EXPECT_EQ(innermost(plan), "Invalid state: Missing manifest chunk 99");
    const auto drained = capture.sink().find("Target-chunk workers drained after interruption");
    // One message is expected for the whole drain, with one worker as well as with four.
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].level, runtime::log::Level::Debug);
    EXPECT_EQ(drained[0].target, "patcher::patch::planner::file_jobs");
    EXPECT_EQ(drained[0].field_value("error"), "Invalid state: Missing manifest chunk 99");
  }
}

}  // namespace
}  // namespace planner_test
