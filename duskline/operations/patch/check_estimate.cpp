/*
 * Turns a check outcome into byte counts. Damaged paths are mapped to files of the target
 * manifest, the files to a set of chunk ids, and the ids to sizes in the chunk index. Working with
 * sets until the last step is what keeps shared chunks from being counted twice. summarize then
 * applies the upper limit and builds the result callers see.
 */
#include "duskline/operations/patch/check_estimate.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace duskline::operations::patch::check {

using patcher::patch::updater::CheckOutcome;

namespace {

constexpr std::uint64_t kMaxEstimate = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The pointer is borrowed from the outcome and is valid only while the outcome lives.
const patcher::patch::PatchManifestReader* target_manifest(const CheckOutcome& outcome) {
  return outcome.repair && outcome.repair->manifest ? outcome.repair->manifest.get() : nullptr;
}

// Compares each size separately: {10, 5} and {3, 8} give {10, 8}, which equals neither input.
Estimate larger(Estimate a, Estimate b) {
  return {std::max(a.compressed, b.compressed), std::max(a.uncompressed, b.uncompressed)};
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above a, as a + b itself could wrap. With a two below the maximum,
  // b = 3 exceeds the room of 2 and gives the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// No value means there is nothing to measure against. An empty set means that no damaged file
// contributed a chunk, and repair_estimate can still add ids to it.
std::optional<std::unordered_set<std::int64_t>> collect_file_chunk_ids(const CheckOutcome& outcome) {
  const auto* manifest = target_manifest(outcome);
  if (manifest == nullptr) return std::nullopt;
  const auto& files = manifest->manifest().files;
  if (files.empty()) return std::nullopt;
  const auto& findings = outcome.repair->verification;
  std::unordered_map<std::int64_t, std::uint64_t> file_of;
  file_of.reserve(findings.manifest_index.size());
  // For a repeated path id the first entry wins, as emplace does not overwrite.
  for (const auto& ref : findings.manifest_index) file_of.emplace(ref.path_id, ref.file_index);
  std::unordered_set<std::int64_t> damaged(findings.missing_files.begin(), findings.missing_files.end());
  damaged.insert(findings.inconsistent_files.begin(), findings.inconsistent_files.end());
  std::unordered_set<std::int64_t> ids;
  for (const auto path_id : damaged) {
    const auto it = file_of.find(path_id);
    // The bounds test protects the file access below; a path that cannot be placed is left out of
    // the count.
    if (it == file_of.end() || it->second >= files.size()) continue;
    const auto& chunks = files[it->second].chunk_ids;
    // Files with chunks {1, 2} and {2, 3} yield {1, 2, 3}.
    ids.insert(chunks.begin(), chunks.end());
  }
  return ids;
}

Estimate chunk_sizes(const patcher::patch::PatchManifestReader& manifest, const std::unordered_set<std::int64_t>& ids) {
  const auto index = manifest.chunk_index();
  Estimate sum;
  for (const auto id : ids) {
    const auto* entry = index->find(id);
    if (entry == nullptr) continue;
    // Passing through 32 unsigned bits avoids sign extension: a stored -1 would count as
    // 4294967295, not as 2^64 - 1.
    sum.compressed = saturating_add(sum.compressed, static_cast<std::uint32_t>(entry->compressed_size));
    sum.uncompressed = saturating_add(sum.uncompressed, static_cast<std::uint32_t>(entry->uncompressed_size));
  }
  return sum;
}

Estimate estimate_of(const CheckOutcome& outcome) {
  // A plan takes precedence even when the outcome also holds a repair.
  if (outcome.plan) return {outcome.plan->download_compressed_bytes, outcome.plan->download_uncompressed_bytes};
  if (const auto* manifest = target_manifest(outcome))
    if (auto ids = collect_file_chunk_ids(outcome)) return chunk_sizes(*manifest, *ids);
  return {};
}

bool has_plan_entries(const CheckOutcome& outcome) {
  return outcome.plan && (!outcome.plan->file_plans.empty() || !outcome.plan->remove_plans.empty());
}

Estimate repair_estimate(const CheckOutcome& first, const CheckOutcome& second) {
  const Estimate e1 = estimate_of(first), e2 = estimate_of(second);
  const auto* manifest = target_manifest(first);
  if (manifest == nullptr) return larger(e1, e2);
  auto ids = collect_file_chunk_ids(first);
  if (!ids) return larger(e1, e2);
  // Merging ids avoids adding two totals that overlap. Damaged chunks {1, 2} and planned chunks
  // {2, 3} are measured as {1, 2, 3}, with chunk 2 counted once.
  if (second.plan)
    for (const auto id : second.plan->download_chunk_ids) ids->insert(static_cast<std::int64_t>(id));
  // An empty set would measure as zero and hide whatever the two outcomes report themselves.
  if (ids->empty()) return larger(e1, e2);
  return chunk_sizes(*manifest, *ids);
}

errors::AgentResult<CheckSummary> summarize(const CheckOutcome& first, Estimate estimate) {
  // A saturated sum is above this limit as well, so it ends as an error and not as a size.
  if (estimate.compressed > kMaxEstimate)
    return std::unexpected(errors::AgentError::message("download_estimate_compressed_bytes overflow"));
  if (estimate.uncompressed > kMaxEstimate)
    return std::unexpected(errors::AgentError::message("download_estimate_uncompressed_bytes overflow"));
  // A repair's outcome carries no id of its own: its target manifest names it.
  std::uint64_t id = first.manifest_id;
  if (id == 0)
    if (const auto* manifest = target_manifest(first)) id = manifest->manifest_id();
  // If no id was found, this is sixteen zeros.
  return CheckSummary{fmt::format("{:016X}", id), estimate.compressed, estimate.uncompressed,
                      has_plan_entries(first), first.repair.has_value()};
}

}  // namespace duskline::operations::patch::check
