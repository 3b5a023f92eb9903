// File dependencies: an owner for every chunk read from the chunk cache, and
// the order in which file plans that share local files or cache chunks run.
// An edge A -> B means B waits for A; a file plan's dependency range lists
// the file plans that wait for it.
//
// When every file plan has its own path id, each edge points from an earlier
// file plan to a later one: a cache owner is recorded before its readers are
// reached, and a pair of plans sharing a local place is stored as (earlier,
// later). Such a graph has no cycle and no later plan reaches an earlier one,
// so every reachability test would answer no: the edges are then collected
// in a flat list and written out sorted, in time near-linear in the entries.
// Only a plan with repeated path ids takes the graph walk with its tests.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "patcher/patch/planner/ids.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::planner {

namespace log = runtime::log;

namespace {

using Graph = IdMap<std::set<std::uint64_t>>;

// Walks the edges depth first from start, with a stack of its own instead of recursion. A start
// equal to target counts as reachable, and cancellation comes back as an error, not as false.
PatcherResult<bool> reachable(const Graph& dependents, std::uint64_t start, std::uint64_t target,
                              const runtime::CancellationToken& token, HashKeySource& keys) {
  std::vector<std::uint64_t> stack{start};
  IdSet visited = keys.set();
  while (!stack.empty()) {
    const std::uint64_t at = stack.back();
    stack.pop_back();
    if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    // A plan can be pushed several times before it is popped; skipping the repeats keeps the walk
    // finite even if the edges formed a loop.
    if (!visited.insert(at).second) continue;
    if (at == target) return true;
    if (auto next = dependents.find(at); next != dependents.end()) {
      stack.insert(stack.end(), next->second.begin(), next->second.end());
    }
  }
  return false;
}

PatcherResult<void> check_ref_range(PatchPlan& plan, std::uint32_t start, std::uint32_t count) {
  // Summed in 64 bits, because two 32-bit values can wrap: 4294967295 + 2 must give 4294967297 and
  // fail the test, not give 1 and pass it.
  const std::uint64_t end = std::uint64_t{start} + count;
  if (end > plan.chunk_ref_records.size()) {
    return std::unexpected(PatcherError::invalid_state(
        fmt::format("chunk_ref_records range out of bounds: {}..{} (len={})", start, end, plan.chunk_ref_records.size())));
  }
  if (count > 1) {
    auto first = plan.chunk_ref_records.begin() + start;
    std::sort(first, first + count, [](const ChunkRefRecord& a, const ChunkRefRecord& b) {
      return a.chunk_id != b.chunk_id ? a.chunk_id < b.chunk_id : a.ref_count < b.ref_count;
    });
  }
  return {};
}

// Moves a claimed chunk's count into the owner's range.
bool claim(Generation& gen, PatchPlan& plan, std::uint64_t chunk_id, std::uint32_t& owner_count) {
  // Erasing the count makes the first claimant the only owner; later claims of the same chunk
  // return false. The record goes to the end of chunk_ref_records, so an owner must make all its
  // claims before the next owner starts, or its start and count would no longer describe one
  // unbroken range.
  auto it = gen.cache_ref_counts.find(chunk_id);
  if (it == gen.cache_ref_counts.end()) return false;
  plan.chunk_ref_records.push_back(ChunkRefRecord{chunk_id, it->second});
  gen.cache_ref_counts.erase(it);
  bump(owner_count);
  return true;
}

}  // namespace

void prepare_dependencies(Generation& gen, PatchPlan& plan) {
  log::Span span(log::Level::Info, "patcher::patch::planner::cleanup", "PatchPlanner::PrepareDependencies");
  // Sources have all been chosen by the time this runs, so the index is no longer consulted.
  // Clearing a vector keeps its capacity; release_scratch gives that back.
  gen.source_rows.clear();
  gen.source_index.clear();
  plan.file_plans.shrink_to_fit();
}

// Claims cached chunks for their owners, collects the edges, then writes each plan's dependency
// range. An error or cancellation returns midway, with counts already moved out of gen and ranges
// partly written, so the plan is usable only on success.
PatcherResult<void> update_file_dependencies(Generation& gen, PatchPlan& plan,
                                             const std::vector<std::vector<std::uint64_t>>& deleted_chunks) {
  log::Span span(log::Level::Info, "patcher::patch::planner::dependencies", "PatchPlanner::UpdateFileDependencies",
                 {log::field("category", "cpu")});
  const runtime::CancellationToken& token = gen.token;
  auto cancelled = [] { return std::unexpected(PatcherError::cancelled()); };

  // Counts file removals only, since deleted_chunks has no list for a directory. With removals
  // directory, file a, file b, file a takes list 0 and file b takes list 1.
  std::size_t deleted = 0;
  for (RemovePlan& remove : plan.remove_plans) {
    if (plan.is_directory_removal(remove)) continue;
    remove.chunk_ref_start = static_cast<std::uint32_t>(plan.chunk_ref_records.size());
    remove.chunk_ref_count = 0;
    if (deleted < deleted_chunks.size()) {
      // Removals claim before any file plan does. These owners are not entered in
      // cache_owner_by_chunk, so readers of such a chunk get no edge from it.
      for (const std::uint64_t chunk_id : deleted_chunks[deleted]) claim(gen, plan, chunk_id, remove.chunk_ref_count);
    }
    ++deleted;
  }

  // Built at the first entry that may add an edge.
  std::optional<IdMap<std::uint64_t>> plan_index_by_path;
  bool distinct_paths = true;
  auto index_plans = [&] {
    if (plan_index_by_path) return;
    plan_index_by_path.emplace(gen.keys.map<std::uint64_t>(plan.file_plans.size()));
    // A repeated path id keeps only its last plan and leaves the map smaller than the plan list.
    // Paths 7, 9, 7 give two keys for three plans, so distinct_paths becomes false. The flag means
    // something only after index_plans has run.
    for (std::size_t k = 0; k < plan.file_plans.size(); ++k) (*plan_index_by_path)[plan.file_plans[k].path_id] = k;
    distinct_paths = plan_index_by_path->size() == plan.file_plans.size();
  };
  IdMap<std::uint64_t> cache_owner_by_chunk = gen.keys.map<std::uint64_t>(gen.cache_ref_counts.size());
  // Distinct path ids: the edges (from, to), repeats allowed until the end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  auto add_edge = [&edges](std::uint64_t from, std::uint64_t to) {
    // Drops only a repeat of the edge just added, which is common when neighbouring entries share
    // a source; the sort and unique below remove the rest.
    if (edges.empty() || edges.back() != std::pair(from, to)) edges.emplace_back(from, to);
  };
  // Repeated path ids: the graph, tested for cycles edge by edge.
  Graph dependents = gen.keys.map<std::set<std::uint64_t>>();
  std::set<std::pair<std::uint64_t, std::uint64_t>> internal_read_pairs;

  for (std::size_t i = 0; i < plan.file_plans.size(); ++i) {
    if (token.is_cancelled()) return cancelled();
    FilePlan& fp = plan.file_plans[i];
    fp.chunk_ref_start = static_cast<std::uint32_t>(plan.chunk_ref_records.size());
    fp.chunk_ref_count = 0;
    // Once every cached chunk has its owner, no installed chunk can claim one.
    const ExistingFileEntry* installed = gen.cache_ref_counts.empty() ? nullptr : gen.find_existing(fp.path_id);
    if (installed != nullptr) {
      for (const ExistingFileChunkPair& pair : installed->file_chunk_pairs) {
        if (token.is_cancelled()) return cancelled();
        // A plan claims the cached chunks of its own installed file before it looks at its
        // entries.
        if (claim(gen, plan, pair.chunk_id, fp.chunk_ref_count)) cache_owner_by_chunk.try_emplace(pair.chunk_id, fp.path_id);
      }
    }
    const std::uint64_t slice_end = std::uint64_t{fp.slice_start} + fp.slice_count;
    if (slice_end > plan.slice_plans.size()) {
      return std::unexpected(PatcherError::invalid_state(fmt::format(
          "file plan slice range out of bounds: {}..{} (len={})", fp.slice_start, slice_end, plan.slice_plans.size())));
    }
    for (std::uint64_t s = fp.slice_start; s < slice_end; ++s) {
      const SlicePlan& slice = plan.slice_plans[s];
      const std::uint64_t entry_end = std::uint64_t{slice.chunk_entry_start} + slice.chunk_entry_count;
      if (entry_end > plan.chunk_entries.size()) {
        return std::unexpected(PatcherError::invalid_state(
            fmt::format("file plan chunk entry range out of bounds: {}..{} (len={})", slice.chunk_entry_start, entry_end,
                        plan.chunk_entries.size())));
      }
      for (std::uint64_t e = slice.chunk_entry_start; e < entry_end; ++e) {
        if (token.is_cancelled()) return cancelled();
        const PlanChunkEntry& entry = plan.chunk_entries[e];
        switch (source_kind(entry.source)) {
          case ChunkSourceKind::Download:
            // The claim succeeds only if some other entry reads the chunk from the cache. A chunk
            // downloaded for a single use has no count, and so needs no owner.
            if (claim(gen, plan, entry.chunk_id, fp.chunk_ref_count)) {
              cache_owner_by_chunk.try_emplace(entry.chunk_id, fp.path_id);
            }
            break;
          case ChunkSourceKind::Cache: {
            auto owner = cache_owner_by_chunk.find(entry.chunk_id);
            // A plan that reads a chunk it owns does not wait for itself.
            if (owner == cache_owner_by_chunk.end() || owner->second == fp.path_id) break;
            index_plans();
            if (distinct_paths) {
              add_edge(owner->second, fp.path_id);
              break;
            }
            if (dependents[owner->second].contains(fp.path_id)) break;
            // The new edge would close a cycle if the owner already waits, directly or through
            // others, for this reader. It cannot be turned round, because the owner has to supply
            // the chunk first, so a cycle is an error here.
            auto cycle = reachable(dependents, fp.path_id, owner->second, token, gen.keys);
            if (!cycle) return std::unexpected(std::move(cycle.error()));
            if (*cycle) {
              return std::unexpected(PatcherError::invalid_state(fmt::format(
                  "Conflicting cached chunk dependency cycle: owner {} -> consumer {} for chunk {}",
                  format_id(owner->second), format_id(fp.path_id), format_id(entry.chunk_id))));
            }
            dependents[owner->second].insert(fp.path_id);
            break;
          }
          case ChunkSourceKind::Internal: {
            // For this kind the source value is itself the index into internal_chunk_sources.
            if (entry.source >= plan.internal_chunk_sources.size()) {
              return std::unexpected(PatcherError::invalid_state(fmt::format(
                  "internal chunk source index out of bounds: {} (len={})", entry.source, plan.internal_chunk_sources.size())));
            }
            const std::uint64_t source_path = plan.internal_chunk_sources[entry.source].path_id;
            index_plans();
            // A source file without a plan of its own is not rewritten by any file plan, so
            // reading it needs no order.
            if (auto other = plan_index_by_path->find(source_path); other != plan_index_by_path->end() && other->second != i) {
              const std::uint64_t j = other->second;
              // Plan order sets the direction, whichever side reads. If plan 2 reads the file of
              // plan 5, it must do so before 5 rewrites it; if plan 5 reads the file of plan 2, it
              // expects what 2 has written. Both give the edge 2 -> 5.
              const std::uint64_t earlier = plan.file_plans[std::min<std::uint64_t>(i, j)].path_id;
              const std::uint64_t later = plan.file_plans[std::max<std::uint64_t>(i, j)].path_id;
              if (distinct_paths) {
                add_edge(earlier, later);
              } else {
                internal_read_pairs.emplace(earlier, later);
              }
            }
            break;
          }
          case ChunkSourceKind::Invalid:
            return std::unexpected(PatcherError::invalid_state(
                fmt::format("internal chunk source index overflow: {}", static_cast<std::int32_t>(entry.source))));
        }
      }
    }
  }

  // These pairs wait until all cache edges are in, because they can give way and cache edges
  // cannot. The edge goes from earlier to later unless a path already leads back. With B -> C -> A
  // present, the pair (A, B) would close a loop, so B -> A is stored instead.
  for (const auto& [earlier, later] : internal_read_pairs) {
    if (token.is_cancelled()) return cancelled();
    // Two plans with the same path id would make an edge from a path to itself.
    if (earlier == later) continue;
    auto back = reachable(dependents, later, earlier, token, gen.keys);
    if (!back) return std::unexpected(std::move(back.error()));
    if (*back) {
      auto forth = reachable(dependents, earlier, later, token, gen.keys);
      if (!forth) return std::unexpected(std::move(forth.error()));
      if (!*forth) dependents[later].insert(earlier);
    } else {
      dependents[earlier].insert(later);
    }
  }
  for (const auto& [from, to] : dependents) {
    for (const std::uint64_t waiting : to) edges.emplace_back(from, waiting);
  }
  dependents.clear();
  // Sorting puts equal edges side by side for unique and groups them by their first id for the
  // binary search below.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  // Freed only now, since the loop over the file plans looks up installed files and claims counts.
  gen.existing_files.clear();
  gen.existing_files.shrink_to_fit();
  gen.existing_pairs = {};
  gen.cache_ref_counts.clear();

  // Ranges are checked and sorted after the last claim, when none of them can still grow.
  for (const RemovePlan& remove : plan.remove_plans) {
    if (plan.is_directory_removal(remove)) continue;
    if (auto ok = check_ref_range(plan, remove.chunk_ref_start, remove.chunk_ref_count); !ok) return ok;
  }
  for (FilePlan& fp : plan.file_plans) {
    if (token.is_cancelled()) return cancelled();
    // Zero is the smallest second id, so the search lands on the path's first edge. With edges
    // (3,8), (5,6), (5,9) and path 5, first is index 1 and last is index 3, and 6 and 9 are
    // appended.
    const auto first = std::lower_bound(edges.begin(), edges.end(), std::pair(fp.path_id, std::uint64_t{0}));
    auto last = first;
    while (last != edges.end() && last->first == fp.path_id) ++last;
    // A plan that nothing waits for keeps the zero start and count it was created with.
    if (first != last) {
      const std::size_t start = plan.dependency_path_ids.size();
      const auto count = static_cast<std::size_t>(last - first);
      // Start and count are stored in 32 bits, so a larger value must fail here and not be cut
      // short by the casts.
      if (start > 0xFFFFFFFFu) {
        return std::unexpected(PatcherError::invalid_state(fmt::format("dependency_path_ids start index overflow: {}", start)));
      }
      if (count > 0xFFFFFFFFu) {
        return std::unexpected(PatcherError::invalid_state(fmt::format("dependency_path_ids count overflow: {}", count)));
      }
      fp.dependency_start = static_cast<std::uint32_t>(start);
      fp.dependency_count = static_cast<std::uint32_t>(count);
      for (auto it = first; it != last; ++it) plan.dependency_path_ids.push_back(it->second);
    }
    if (auto ok = check_ref_range(plan, fp.chunk_ref_start, fp.chunk_ref_count); !ok) return ok;
  }
  return {};
}

// Gives back spare capacity and drops no entries: what clear() emptied earlier can shrink to
// nothing, while tables still in use keep their contents.
void release_scratch(Generation& gen) {
  log::Span span(log::Level::Info, "patcher::patch::planner::cleanup", "PatchPlanner::ReleaseScratch");
  gen.source_rows.shrink_to_fit();
  gen.source_index.shrink();
  gen.cache_ref_counts.rehash(0);
  gen.planned_downloads.rehash(0);
  gen.target_directory_ids.rehash(0);
  gen.kept_path_ids.rehash(0);
  gen.existing_files.shrink_to_fit();
  gen.existing_pairs.shrink_to_fit();
  gen.target_files.shrink_to_fit();
}

}  // namespace patcher::patch::planner
