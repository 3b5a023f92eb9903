#pragma once
// What a check's outcome says an update would download. A plan carries its
// own estimate; repair findings name damaged files of the target manifest,
// whose chunks are counted from the manifest's chunk index (each chunk id
// once). Sums saturate at 2^64 - 1.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "duskline/errors/agent_error.hpp"
#include "patcher/patch/operations/patcher.hpp"

namespace duskline::operations::patch::check {

// A check's result: the target manifest id (16 upper-case hexadecimal
// digits), what the update downloads (each at most 2^63 - 1), whether the
// check planned work and whether it found damage.
struct CheckSummary {
  std::string manifest_id;
  std::uint64_t download_estimate_compressed_bytes = 0;
  std::uint64_t download_estimate_uncompressed_bytes = 0;
  bool has_plan = false;
  bool has_repair = false;
  bool operator==(const CheckSummary&) const = default;
};

struct Estimate {
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  bool operator==(const Estimate&) const = default;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The chunk ids of the files the repair findings name (missing or
// inconsistent, known to the findings' path map, inside the target
// manifest's file list); none without a target manifest or when it lists
// no files.
std::optional<std::unordered_set<std::int64_t>> collect_file_chunk_ids(const patcher::patch::updater::CheckOutcome& outcome);

// The sizes of `ids` in the manifest's chunk index (ids it lacks add nothing).
Estimate chunk_sizes(const patcher::patch::PatchManifestReader& manifest, const std::unordered_set<std::int64_t>& ids);

// The plan's own estimate; else the repaired files' chunks; else nothing.
Estimate estimate_of(const patcher::patch::updater::CheckOutcome& outcome);

// A plan with at least one file or removal entry.
bool has_plan_entries(const patcher::patch::updater::CheckOutcome& outcome);

// The estimate of a check with repair findings, from its first result and
// the second, install-free pass: the repaired files' chunks together with
// the chunks the second pass plans to download, measured in the first
// result's target manifest; the larger of the two results' estimates when
// that gives nothing to measure.
Estimate repair_estimate(const patcher::patch::updater::CheckOutcome& first,
                         const patcher::patch::updater::CheckOutcome& second);

// The summary of the first result with an estimate; refuses sizes above
// 2^63 - 1 ("download_estimate_compressed_bytes overflow", then the
// uncompressed one).
errors::AgentResult<CheckSummary> summarize(const patcher::patch::updater::CheckOutcome& first, Estimate estimate);

}  // namespace duskline::operations::patch::check
