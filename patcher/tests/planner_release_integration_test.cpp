// Planning between two releases made by release_builder, against patch
// database files recorded for the first one: the plan keeps its invariants,
// interpreting it yields the second release, and planning again from a
// record of the second release gives an empty plan.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "patcher/tests/support/planner_test_support.hpp"
#include "patcher/tests/support/release_fixture.hpp"
#include "testing/plan_tools/plan_checker.hpp"
#include "testing/plan_tools/plan_interpreter.hpp"
#include "testing/support/temp_dir.hpp"

namespace planner_test {
namespace {

namespace fs = std::filesystem;
using release_fixture::Release;
using testing_support::write_file;

using release_fixture::random_bytes;

asio::awaitable<int> closed(pp::database::PatchDatabase db) {
  co_await pp::database::PatchDatabase::close(std::move(db));
  co_return 0;
}

class PlannerReleaseTest : public ::testing::Test, protected PlannerHarness {
 protected:
  void write_tree(const fs::path& src, const std::map<std::string, std::pair<std::string, std::int64_t>>& files) {
    for (const auto& [rel, content] : files) {
      write_file(src / rel, content.first);
      release_fixture::set_mtime_seconds(src / rel, content.second);
    }
  }

  // A database file holding the record of `release`, reopened for reading.
  std::shared_ptr<const pp::database::PatchDatabase> recorded(const Release& release, const fs::path& path) {
    auto written = run(pp::database::PatchDatabase::OpenWrite(path, {}, true, pool));
    if (!written) {
      ADD_FAILURE() << written.error().to_string();
      return nullptr;
    }
    for (auto& row : release_fixture::release_file_rows(release)) {
      auto ok = run(written->UpdateFile(row));
      EXPECT_TRUE(ok) << ok.error().to_string();
    }
    auto ok = run(written->UpdateFileChunks(release_fixture::release_chunk_rows(release)));
    EXPECT_TRUE(ok) << ok.error().to_string();
    run(closed(std::move(*written)));
    auto db = run(pp::database::PatchDatabase::OpenRead(path, {}, pool));
    if (!db) {
      ADD_FAILURE() << db.error().to_string();
      return nullptr;
    }
    return *db;
  }

  testing_support::TempDir dir{"orv-planner-release"};
};

TEST_F(PlannerReleaseTest, PlanFromOneReleaseToTheNext) {
  const std::string big = random_bytes(200000, 1), moved = random_bytes(90000, 2), dropped = random_bytes(50000, 3);
  std::string edited = big;
  for (std::size_t i = 100000; i < 101000; ++i) edited[i] = static_cast<char>(~edited[i]);
  write_tree(dir / "a", {{"Game/Data/big.bin", {big, 1000}},
                         {"Game/Data/moved.bin", {moved, 1000}},
                         {"Game/readme.txt", {"hello\n", 1000}},
                         {"old.dat", {dropped, 1000}},
                         {"empty.dat", {"", 1000}}});
  write_tree(dir / "b", {{"Game/Data/big.bin", {edited, 2000}},          // edited in the middle
                         {"Game/Maps/moved.bin", {moved, 1000}},         // moved to a new folder
                         {"Game/readme.txt", {"hello\n", 1000}},         // unchanged
                         {"Game/Data/copy.bin", {dropped, 1000}},        // the removed file's bytes
                         {"new.bin", {random_bytes(40000, 4), 2000}},   // downloaded
                         {"empty.dat", {"", 1000}}});
  const Release a = release_fixture::build_release(dir.path(), dir / "a", dir / "out-a");
  const Release b = release_fixture::build_release(dir.path(), dir / "b", dir / "out-b");
  ASSERT_TRUE(a.reader && b.reader);

  auto db = recorded(a, dir / "a.db");
  ASSERT_TRUE(db);
  pp::planner::PatchPlanner planner(db, b.reader, {}, pool);
  auto plan = this->plan(planner);
  ASSERT_TRUE(plan) << plan.error().to_string();

  // The in-memory model of the install: the same paths, chunk ids and sizes.
  const auto installed = plan_tools::install_from_manifest(a.reader->manifest(), *a.reader->chunk_index());
  const auto wanted = plan_tools::install_from_manifest(b.reader->manifest(), *b.reader->chunk_index());
  const std::string text = plan_tools::describe_plan(*plan);
  auto problems = plan_tools::check_plan(*plan, *b.reader, installed);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << text;
  auto result = plan_tools::interpret_plan(*plan, *b.reader, installed);
  ASSERT_TRUE(result) << result.error() << "\n" << text;
  auto differences = plan_tools::compare_installs(wanted, *result);
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences) << "\n" << text;

  // Only the new file's chunks and the edited stretch of big.bin are downloaded;
  // the moved and copied files come from installed bytes; old.dat goes.
  std::uint64_t downloaded = 0;
  for (const auto& e : plan->chunk_entries) {
    if (e.source == pp::planner::kSourceDownload) downloaded += e.size;
  }
  EXPECT_GE(downloaded, 40000u);
  EXPECT_LT(downloaded, 40000u + 3 * 65536u);
  EXPECT_EQ(plan->removed_file_count, 2u);  // old.dat and Game/Data/moved.bin
  EXPECT_EQ(plan->file_plans.size(), 4u);   // big.bin, moved.bin, copy.bin, new.bin

  auto again_db = recorded(b, dir / "b.db");
  ASSERT_TRUE(again_db);
  pp::planner::PatchPlanner again(again_db, b.reader, {}, pool);
  auto second = this->plan(again);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(second->file_plans.empty() && second->remove_plans.empty()) << plan_tools::describe_plan(*second);
}

using SourceChunkRows = pp::PatcherResult<std::vector<pp::database::SourceChunkRow>>;
asio::awaitable<SourceChunkRows> given(SourceChunkRows rows) { co_return rows; }

// Source chunk rows still being read elsewhere, handed in with a file
// snapshot: taken once, and the plan is the one planned from the database;
// when their read failed, the planner reads them itself.
TEST_F(PlannerReleaseTest, PendingSourceChunksGiveThePlanReadFromTheDatabase) {
  const std::string big = random_bytes(200000, 5);
  std::string edited = big;
  for (std::size_t i = 100000; i < 101000; ++i) edited[i] = static_cast<char>(~edited[i]);
  write_tree(dir / "a", {{"big.bin", {big, 1000}}, {"readme.txt", {"hello\n", 1000}}});
  write_tree(dir / "b", {{"big.bin", {edited, 2000}}, {"readme.txt", {"hello\n", 1000}}});
  const Release a = release_fixture::build_release(dir.path(), dir / "a", dir / "out-a");
  const Release b = release_fixture::build_release(dir.path(), dir / "b", dir / "out-b");
  ASSERT_TRUE(a.reader && b.reader);
  auto db = recorded(a, dir / "a.db");
  ASSERT_TRUE(db);
  pp::planner::PatchPlanner reference(db, b.reader, {}, pool);
  auto expected = this->plan(reference);
  ASSERT_TRUE(expected) << expected.error().to_string();
  auto snapshot = run(pp::database::planning_input_read::read_planning_input_snapshot(
      pp::database::PlanningInputDatabase{}, db, runtime::CancellationToken{}));
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  ASSERT_FALSE(snapshot->source_chunks.empty());

  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed read" : "rows read");
    pp::planner::PatchPlanner planner(db, b.reader, {}, pool);
    int calls = 0;
    planner.pending_source_chunks = [&calls, failed, rows = snapshot->source_chunks] {
      ++calls;
      return given(failed ? SourceChunkRows(std::unexpected(pp::PatcherError::invalid_state("read failed")))
                          : SourceChunkRows(rows));
    };
    auto got = this->plan(planner, snapshot->files);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(plan_tools::describe_plan(*got), plan_tools::describe_plan(*expected));
  }
}

}  // namespace
}  // namespace planner_test
