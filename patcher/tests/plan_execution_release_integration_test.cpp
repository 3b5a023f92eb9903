// A whole plan executed end to end: two releases made by release_builder,
// the first installed and recorded in a real patch database, the plan to the
// second run by the executor against the real chunk cache and download queue
// fed by a local nginx serving the second release's bundles. The install then
// equals the second release byte for byte, and planning again is empty.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <optional>
#include <set>

#include "patcher/patch/chunk_cache/cache.hpp"
#include "patcher/patch/executor/plan/execute_plan.hpp"
#include "patcher/patch/executor/setup/patch_executor.hpp"
#include "patcher/tests/chunk_download_test_support.hpp"
#include "patcher/tests/support/planner_test_support.hpp"
#include "patcher/tests/support/release_fixture.hpp"
#include "testing/content_services/content_services.hpp"
#include "testing/support/temp_dir.hpp"

namespace planner_test {
namespace {

namespace fs = std::filesystem;
namespace ex = pp::executor;
using release_fixture::Release;
using testing_support::write_file;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every regular file below `root`, by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root, const std::set<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).generic_string();
    if (e.is_regular_file() && !skip.contains(rel)) out[rel] = read_all(e.path());
  }
  return out;
}

class PlanExecutionTest : public ::testing::Test, protected PlannerHarness {
 protected:
  void write_tree(const fs::path& src, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, content] : files) {
      write_file(src / rel, content);
      release_fixture::set_mtime_seconds(src / rel, 1000);
    }
  }

  // The database the executor writes: the record of `release`, left open.
  std::shared_ptr<pp::database::PatchDatabase> recorded(const Release& release, const fs::path& path) {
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
    return std::make_shared<pp::database::PatchDatabase>(std::move(*written));
  }

  // Plans `target` against `db` and executes the plan on `install` with the
  // bundles served from `target`'s folder. With `cancel_after`, the operation
  // is cancelled from outside when that many events have been emitted.
  pp::PatcherResult<void> update(const std::shared_ptr<pp::database::PatchDatabase>& db, const Release& target,
                                 const fs::path& install, std::optional<int> cancel_after = std::nullopt) {
    pp::planner::PatchPlanner planner(db, target.reader, {}, pool);
    auto planned = this->plan(planner);
    if (!planned) return std::unexpected(std::move(planned.error()));
    auto plan = std::make_shared<const PatchPlan>(std::move(*planned));

    content_services::NginxServer nginx(target.out, dir / "nginx");
    // release_builder puts every bundle in endpoint group 0.
    chunk_download_test::Rig rig(pp::endpoint_groups::EndpointGroupMap{{0, {nginx.http_url("")}}});
    runtime::CancellationToken operation;
    std::atomic<int> seen = 0;
    std::optional<patcher::events::HandlerRegistration> canceller;
    if (cancel_after) {
      canceller.emplace(rig.events->insert(patcher::events::make_handler([&](const patcher::events::PatchEvent&) {
        if (++seen == *cancel_after) operation.cancel();
      })));
    }
    auto exec_pool = std::make_shared<runtime::BlockingPool>(32);
    auto cache = run(pp::chunk_cache::PatchChunkCache::create(*exec_pool, dir / "cache", {}));
    if (!cache) return std::unexpected(std::move(cache.error()));
    ex::PatchExecutor executor(ex::ExecutorConfig{}, rig.events, *cache);
    ex::ExecutionInputs in;
    in.install_root = install;
    in.plan = plan;
    in.database = db;
    in.manifest = target.reader;
    in.operation_token = operation;
    in.pool = exec_pool;
    in.downloads = {rig.scheduler, rig.engine, patcher_download::system_chunk_digests(),
                    chunk_download_test::Rig::config(1 << 20)};
    auto context = ex::set_up_execution(executor, std::move(in));
    if (!context) return std::unexpected(std::move(context.error()));
    return run(ex::execute_plan(executor, *context));
  }

  bool plan_is_empty(const std::shared_ptr<pp::database::PatchDatabase>& db, const Release& target) {
    pp::planner::PatchPlanner again(db, target.reader, {}, pool);
    auto second = this->plan(again);
    EXPECT_TRUE(second) << second.error().to_string();
    return second && second->file_plans.empty() && second->remove_plans.empty();
  }

  // Two versions of a small game: edits, a move, a shrink, a removed file
  // whose bytes come back under another name, a downloaded file.
  std::pair<Release, Release> releases() {
    const std::string big = random_bytes(300000, 1), moved = random_bytes(90000, 2), dropped = random_bytes(50000, 3);
    std::string edited = big;
    for (std::size_t i = 150000; i < 151000; ++i) edited[i] = static_cast<char>(~edited[i]);
    write_tree(dir / "a", {{"Game/Data/big.bin", big},
                           {"Game/Data/moved.bin", moved},
                           {"Game/readme.txt", "hello\n"},
                           {"Game/shrinks.bin", big.substr(0, 120000)},
                           {"old.dat", dropped}});
    write_tree(dir / "b", {{"Game/Data/big.bin", edited},               // edited in the middle
                           {"Game/Maps/moved.bin", moved},              // moved to a new folder
                           {"Game/readme.txt", "hello\n"},              // unchanged
                           {"Game/shrinks.bin", big.substr(0, 60000)},  // shorter
                           {"Game/Data/copy.bin", dropped},             // the removed file's bytes
                           {"new.bin", random_bytes(70000, 4)}});       // downloaded
    return {release_fixture::build_release(dir.path(), dir / "a", dir / "out-a"),
            release_fixture::build_release(dir.path(), dir / "b", dir / "out-b")};
  }

  testing_support::TempDir dir{"orv-plan-execution"};
};

TEST_F(PlanExecutionTest, OneReleaseToTheNextGivesTheNewTreeAndAnEmptyPlanAfter) {
  const auto [a, b] = releases();
  ASSERT_TRUE(a.reader && b.reader);
  const fs::path install = dir / "install";
  release_fixture::install_release(a, install);
  auto db = recorded(a, dir / "patch.db");
  ASSERT_TRUE(db);

  auto done = update(db, b, install);
  ASSERT_TRUE(done) << ::testing::PrintToString(done.error().chain());
  EXPECT_EQ(tree(install), tree(dir / "b"));
  EXPECT_FALSE(fs::exists(install / "old.dat"));
  EXPECT_FALSE(fs::exists(install / "Game/Data/moved.bin"));
  EXPECT_TRUE(plan_is_empty(db, b));
}

TEST_F(PlanExecutionTest, CancelledAtSeededPointsThenUpdatedAgainAlwaysReachesTheNewTree) {
  const auto [a, b] = releases();
  ASSERT_TRUE(a.reader && b.reader);
  std::mt19937 gen(20261215);
  int cancelled = 0;
  for (int trial = 0; trial < 12; ++trial) {
    const int cancel_after = 1 + static_cast<int>(gen() % 40);
    SCOPED_TRACE(::testing::Message() << "cancelled after event " << cancel_after);
    const fs::path install = dir / ("install-" + std::to_string(trial));
    release_fixture::install_release(a, install);
    auto db = recorded(a, dir / ("patch-" + std::to_string(trial) + ".db"));
    ASSERT_TRUE(db);
    auto first = update(db, b, install, cancel_after);
    if (!first) {
      EXPECT_TRUE(first.error().without_context().is<pp::PatcherError::Cancelled>()) << first.error().to_string();
      ++cancelled;
    }
    auto second = update(db, b, install);
    ASSERT_TRUE(second) << ::testing::PrintToString(second.error().chain());
    EXPECT_EQ(tree(install), tree(dir / "b"));
    EXPECT_TRUE(plan_is_empty(db, b));
  }
  EXPECT_GE(cancelled, 6);  // most points fall inside the run
}

}  // namespace
}  // namespace planner_test
