// Seeded property test: for random install/target pairs (moves, renames,
// shared chunks, deleted sources, empty files, links, truncation), the plan
// keeps its invariants, interpreting it yields the target, planning again
// from the result gives an empty plan, and the plan does not depend on the
// worker count or the hash keys.

#include <gtest/gtest.h>

#include <random>

#include "patcher/tests/support/planner_test_support.hpp"
#include "testing/plan_tools/plan_checker.hpp"
#include "testing/plan_tools/plan_interpreter.hpp"

namespace planner_test {
namespace {

using pp::planner::path_id;

struct Pair {
  pp::Manifest before;
  pp::Manifest after;
};

// Makes an installed manifest and a target derived from it by random edits. The draws share one
// generator, so adding or moving a draw changes the pair that a seed stands for.
Pair random_pair(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Plain modulo avoids the standard distributions, whose results differ between libraries. The
  // argument must not be 0.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  ManifestBuilder target;
  std::vector<std::uint64_t> pool;
  const std::size_t chunk_count = 8 + pick(20);
  for (std::size_t i = 0; i < chunk_count; ++i) {
    // Setting the lowest bit keeps the id from being 0.
    pool.push_back(rng() | 1);
    // Sizes run from 1 to 40 bytes, below the slice limit of 64 used for even seeds, so no chunk
    // is refused as too large.
    target.chunk(pool.back(), static_cast<std::int32_t>(1 + pick(40)));
  }
  const std::vector<std::string> dir_paths{"a", "a/b", "c"};
  target.dir(static_cast<std::int64_t>(path_id("a")), 0, "a");
  target.dir(static_cast<std::int64_t>(path_id("a/b")), static_cast<std::int64_t>(path_id("a")), "b");
  target.dir(static_cast<std::int64_t>(path_id("c")), 0, "c");
  auto random_dir = [&]() -> std::int64_t {
    // One value beyond the listed directories stands for the root, whose id is 0.
    const std::size_t d = pick(dir_paths.size() + 1);
    return d == dir_paths.size() ? 0 : static_cast<std::int64_t>(path_id(dir_paths[d]));
  };
  auto random_chunks = [&](std::size_t max) {
    // Gives 0 to max chunks, drawn with repeats, so empty files and chunks used twice both occur.
    std::vector<std::uint64_t> out(pick(max + 1));
    for (auto& c : out) c = pool[pick(pool.size())];
    return out;
  };
  ManifestBuilder before = target;  // same chunks and directories
  int names = 0;
  const std::size_t old_files = 2 + pick(7);
  for (std::size_t i = 0; i < old_files; ++i) {
    // The name counter is shared with the moved and added files below, so a new name never meets
    // an old one.
    pp::File& f = before.file("f" + std::to_string(names++), random_chunks(5), random_dir());
    f.timestamp = 100 * (1 + pick(3));
    if (pick(8) == 0) {
      // A link has no content of its own, so its chunks and size are cleared together.
      f.chunk_ids.clear();
      f.size = 0;
      f.symlink_target = "f0";
    }
  }
  for (const pp::File& old : before.manifest.files) {
    const std::size_t action = pick(8);
    if (action == 0) continue;  // deleted: its chunks are a source only until removal
    std::vector<std::uint64_t> chunks;
    for (auto id : old.chunk_ids) chunks.push_back(static_cast<std::uint64_t>(id));
    std::string name = old.name;
    std::int64_t dir = old.directory_id;
    switch (action) {
      case 1: name = "f" + std::to_string(names++); dir = random_dir(); break;  // moved
      // The empty check also protects pick from a zero argument. The drawn chunk can be the one
      // already there, which leaves the file unchanged.
      case 2: if (!chunks.empty()) chunks[pick(chunks.size())] = pool[pick(pool.size())]; break;
      // The position may be the end, so this works for an empty file too.
      case 3: chunks.insert(chunks.begin() + static_cast<long>(pick(chunks.size() + 1)), pool[pick(pool.size())]); break;
      // The new length is at most one less than the old, so at least one chunk goes and the file
      // may end up empty.
      case 4: if (!chunks.empty()) chunks.resize(pick(chunks.size())); break;  // truncated
      case 5: std::reverse(chunks.begin(), chunks.end()); break;
      default: break;  // kept as it is, or only its metadata changes below
    }
    pp::File& f = target.file(name, chunks, dir);
    f.symlink_target = old.symlink_target;
    f.timestamp = old.timestamp;
    f.executable = old.executable;
    // An installed link stays a link, so a chunk inserted by the edit above must be dropped again.
    if (f.symlink_target) {
      f.chunk_ids.clear();
      f.size = 0;
    }
    if (pick(6) == 0) f.executable = 1;
    if (pick(6) == 0) f.timestamp += 100;
    if (pick(10) == 0 && !f.symlink_target) {  // a file becomes a link
      f.chunk_ids.clear();
      f.size = 0;
      f.symlink_target = "x";
    }
  }
  for (std::size_t extra = pick(4); extra > 0; --extra) target.file("f" + std::to_string(names++), random_chunks(6), random_dir());
  return Pair{before.manifest, target.manifest};
}

class PlannerPropertyTest : public ::testing::Test, protected PlannerHarness {};

TEST_F(PlannerPropertyTest, PlansReachTheTargetAndAreStable) {
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Pair pair = random_pair(seed);
    auto target = std::make_shared<const pp::PatchManifestReader>(pp::PatchManifestReader::loaded({}, pair.after));
    const auto& index = *target->chunk_index();
    // The target's chunk index serves both installs, because the chunk table was copied before any
    // file was added.
    const plan_tools::MemInstall installed = plan_tools::install_from_manifest(pair.before, index);
    const plan_tools::MemInstall wanted = plan_tools::install_from_manifest(pair.after, index);
    auto db = database(installed);
    ASSERT_TRUE(db);
    // The first of the four runs sets the text that the other three must match, and its plan is
    // kept for the checks below.
    std::optional<std::string> first;
    std::optional<PatchPlan> kept;
    for (std::size_t workers : {1u, 4u}) {
      for (std::uint64_t keys : {11u, 977u}) {
        // Odd seeds plan without a slice limit, even seeds with 64 bytes.
        pp::planner::PatchPlanner planner(db, target, {.max_slice_size = seed % 2 ? 0u : 64u, .worker_limit = workers, .hash_seed = keys}, pool);
        auto plan = this->plan(planner);
        ASSERT_TRUE(plan) << plan.error().to_string();
        const std::string text = plan_tools::describe_plan(*plan);
        if (!first) {
          first = text;
          kept = std::move(*plan);
        } else {
          ASSERT_EQ(*first, text) << "workers " << workers << " keys " << keys;
        }
      }
    }
    auto problems = plan_tools::check_plan(*kept, *target, installed);
    ASSERT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << *first;
    // The plan must reach the target under both run orders, so its dependencies have to carry the
    // ordering, not one lucky schedule.
    for (auto order : {plan_tools::RunOrder::PlanOrder, plan_tools::RunOrder::LatestReady}) {
      auto result = plan_tools::interpret_plan(*kept, *target, installed, order);
      ASSERT_TRUE(result) << result.error() << "\n" << *first;
      auto differences = plan_tools::compare_installs(wanted, *result);
      ASSERT_TRUE(differences.empty()) << ::testing::PrintToString(differences) << "\n" << *first;
    }
    // Planning again starts from the wanted install, which the interpreted result was just shown
    // to match.
    auto again_db = database(wanted);
    pp::planner::PatchPlanner again(again_db, target, {}, pool);
    auto second = this->plan(again);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(second->file_plans.empty() && second->remove_plans.empty()) << plan_tools::describe_plan(*second);
  }
}

}  // namespace
}  // namespace planner_test
