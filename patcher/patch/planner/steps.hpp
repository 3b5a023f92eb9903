#pragma once
// The synchronous planning steps, in the order the generation runs them.
// Each works on one generation and the plan under construction; none
// touches the disk or the database (the planning call reads the database
// and hands the rows in). They check the generation's token at their loops.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "patcher/patch/database/planning_input_read.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/planner/generation.hpp"
#include "patcher/patch/planner/plan.hpp"

namespace patcher::patch::planner {

inline constexpr std::string_view kPlannerTarget = "patcher::patch::planner";

// Fills manifest_entries, target_files, target_directory_ids and the first
// share of selected_file_bytes.
PatcherResult<void> select_target_files(Generation& gen, PatchPlan& plan);

// Existing files, removals and the source rows from the installation picture.
PatcherResult<void> materialize(Generation& gen, PatchPlan& plan, database::PlanningInputSnapshot snapshot);

// Batching of the target-chunk workers: the end of the batch that starts at
// `start`. `chunk_count(i)` is the manifest chunk count of target i.
std::size_t next_batch_end(std::size_t start, std::size_t target_count,
                           const std::function<std::uint64_t(std::size_t)>& chunk_count);
inline constexpr std::size_t kBatchMaxTargets = 256;
inline constexpr std::uint64_t kBatchChunkBudget = 8192;

// One worker: the chunks each target of `targets` still needs.
// `sizes`: what the index found for the chunk ids of the targets, one after
// the other in target order (none for a target whose file index is bad).
// `existing_lookup`: positions in `existing` by file id, or null.
PatcherResult<std::vector<TargetChunkResult>> find_target_chunks(const PatchManifestReader& reader,
                                                                 const ManifestChunkIndex& index,
                                                                 std::span<const ManifestChunkIndex::Found> sizes,
                                                                 std::span<const TargetFile> targets,
                                                                 std::span<const ExistingFileEntry> existing,
                                                                 const IdIndex* existing_lookup,
                                                                 const runtime::CancellationToken& token);

PatcherResult<void> index_source_chunks(Generation& gen, PatchPlan& plan);
PatcherResult<void> assemble_file_plans(Generation& gen, PatchPlan& plan);

// Source choice for one chunk of a slice and the index updates after a slice.
// `meta`: the chunk's index entry when the caller has it (else looked up).
PatcherResult<void> select_chunk_source(Generation& gen, PatchPlan& plan, std::uint64_t chunk_id,
                                        const ManifestChunkIndexEntry* meta = nullptr);
// The same with the chunk's uncompressed and compressed sizes at hand.
void select_chunk_source(Generation& gen, PatchPlan& plan, std::uint64_t chunk_id, std::uint32_t size,
                         std::uint32_t compressed);
PatcherResult<void> record_slice_written(Generation& gen, PatchPlan& plan, const ExistingFileEntry* installed,
                                         std::uint64_t target_path_id, const SlicePlan& slice);
PatcherResult<void> forget_truncated_tail(Generation& gen, const ExistingFileEntry* installed, std::uint64_t new_size);

void prepare_dependencies(Generation& gen, PatchPlan& plan);
// `deleted_chunks[k]`: the stored chunk ids, in offset order, of the k-th
// file remove plan in table order.
PatcherResult<void> update_file_dependencies(Generation& gen, PatchPlan& plan,
                                             const std::vector<std::vector<std::uint64_t>>& deleted_chunks);
void release_scratch(Generation& gen);

}  // namespace patcher::patch::planner
