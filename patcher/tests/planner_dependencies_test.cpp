// Cache owners and waiting lists of hand-made plans: the usual plans, where
// every file plan has its own path id, and plans that name a path twice,
// whose edges are checked for cycles one by one.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "patcher/patch/planner/steps.hpp"

namespace patcher::patch::planner {
namespace {

// One chunk entry: 'D' download, 'C' cache, 'I' internal read of `ref`
// (a path id) at offset 0.
struct Entry {
  char kind;
  std::uint64_t ref;
};

// One file plan together with its chunk entries. The path id may repeat among the plans of a case,
// which the last two cases rely on.
struct Plan {
  std::uint64_t path_id;
  std::vector<Entry> entries;
};

using Waiting = std::map<std::size_t, std::vector<std::uint64_t>>;  // file plan index -> its list

// A plan that nobody waits for, or that owns no cached chunk, has no key in the maps, so a case
// lists just the plans with something to show.
struct Outcome {
  std::string error;  // empty: success
  Waiting waiting;
  std::map<std::size_t, std::vector<ChunkRefRecord>> owned;
};

// Builds a plan with one slice per file, lets update_file_dependencies fill in the edges and
// owners, and reads them back per file. The cache counts are passed on as given and not derived
// from the entries, so a case must keep them equal to its number of 'C' entries per chunk.
Outcome run(const std::vector<Plan>& plans, const std::map<std::uint64_t, std::uint32_t>& cache_reads,
            std::uint64_t seed) {
  Generation gen(nullptr, {}, runtime::CancellationToken{}, seed);
  for (const auto& [chunk, count] : cache_reads) gen.cache_ref_counts.emplace(chunk, count);
  PatchPlan plan;
  for (const Plan& p : plans) {
    // The slice start is the size of slice_plans before the slice is added below, so the two
    // pushes must stay in this order.
    plan.file_plans.push_back(FilePlan{p.path_id, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(plan.slice_plans.size()), 1});
    plan.slice_plans.push_back(SlicePlan{0, 0, static_cast<std::uint32_t>(plan.chunk_entries.size()),
                                         static_cast<std::uint32_t>(p.entries.size())});
    for (const Entry& e : p.entries) {
      if (e.kind == 'I') {
        // For an internal read the source field is an index into internal_chunk_sources, taken
        // before the matching push. The offset of 100 keeps these chunk ids apart from the small
        // ids of downloads and cache reads: a read of path 20 becomes chunk 120.
        plan.chunk_entries.push_back({100 + e.ref, static_cast<std::uint32_t>(plan.internal_chunk_sources.size()), 1});
        plan.internal_chunk_sources.push_back({e.ref, 0});
      } else {
        plan.chunk_entries.push_back({e.ref, e.kind == 'D' ? kSourceDownload : kSourceCache, 1});
      }
    }
  }
  Outcome out;
  auto done = update_file_dependencies(gen, plan, {});
  if (!done) {
    out.error = done.error().to_string();
    return out;
  }
  for (std::size_t i = 0; i < plan.file_plans.size(); ++i) {
    const FilePlan& f = plan.file_plans[i];
    if (f.dependency_count != 0) {
      // The list names the paths that wait for this file. In the first case plan 0 downloads chunk
      // 1 and gets its cache readers 10 and 30, while plan 1 reads the installed copy of path 20
      // and so gets 20.
      out.waiting[i].assign(plan.dependency_path_ids.begin() + f.dependency_start,
                            plan.dependency_path_ids.begin() + f.dependency_start + f.dependency_count);
    }
    if (f.chunk_ref_count != 0) {
      // In the first case plan 0 owns chunk 1 with a count of 3, one read by plan 2 and two by
      // plan 4. Chunk 2 is downloaded too, but nobody reads it from the cache, so it has no
      // record.
      out.owned[i].assign(plan.chunk_ref_records.begin() + f.chunk_ref_start,
                          plan.chunk_ref_records.begin() + f.chunk_ref_start + f.chunk_ref_count);
    }
  }
  return out;
}

TEST(PlannerDependencies, OwnersAndWaitingLists) {
  // In the cycle case 0xB reads chunk 1 from 0xA, which puts 0xA first; the second plan of 0xA
  // then reads chunk 2 from 0xB, which would need the opposite order.
  const struct {
    const char* name;
    std::vector<Plan> plans;
    std::map<std::uint64_t, std::uint32_t> cache_reads;
    Outcome expected;
  } cases[] = {
      {"downloaded by the first plan, read from the cache by the third and fifth; the second reads the "
       "installed copy of the fourth",
       {{50, {{'D', 1}}}, {40, {{'I', 20}}}, {30, {{'C', 1}}}, {20, {{'D', 2}}}, {10, {{'C', 1}, {'C', 1}}}},
       {{1, 3}},
       {"", {{0, {10, 30}}, {1, {20}}}, {{0, {{1, 3}}}}}},
      {"a later plan read by an earlier one still runs after it; repeats give one edge",
       {{7, {{'I', 9}, {'I', 9}}}, {8, {}}, {9, {{'I', 7}}}},
       {},
       {"", {{0, {9}}}, {}}},
      {"a reader of its own cache chunk or its own file waits for nobody",
       {{5, {{'D', 1}, {'C', 1}, {'I', 5}}}},
       {{1, 1}},
       {"", {}, {{0, {{1, 1}}}}}},
      {"a path named twice: a cache edge that would close a cycle fails",
       {{0xA, {{'D', 1}}}, {0xB, {{'D', 2}, {'C', 1}}}, {0xA, {{'C', 2}}}},
       {{1, 1}, {2, 1}},
       {"Invalid state: Conflicting cached chunk dependency cycle: owner 000000000000000B -> consumer "
        "000000000000000A for chunk 0000000000000002",
        {},
        {}}},
      {"a path named twice: a shared place against the order already given adds no edge back",
       {{0xA, {{'D', 1}}}, {0xB, {{'C', 1}, {'I', 0xA}}}, {0xA, {}}},
       {{1, 1}},
       {"", {{0, {0xB}}, {2, {0xB}}}, {{0, {{1, 1}}}}}},
  };
  for (const auto& c : cases) {
    // Both seeds must give the same lists, so the result may not depend on hash order.
    for (std::uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const Outcome got = run(c.plans, c.cache_reads, seed);
      EXPECT_EQ(got.error, c.expected.error);
      // The order inside a list counts: the first case expects 10 before 30, although the plan of
      // 30 comes earlier.
      EXPECT_EQ(got.waiting, c.expected.waiting);
      EXPECT_EQ(got.owned, c.expected.owned);
    }
  }
}

}  // namespace
}  // namespace patcher::patch::planner
