#pragma once
// The classification step of a verification: one merge of the scanned files
// and the database rows (both sorted by unsigned path id) into the missing,
// inconsistent and extra lists, then the directories. Used by Verify only.

#include <optional>
#include <unordered_map>

#include "patcher/matcher/patch_matcher.hpp"
#include "patcher/patch/verifier/verify_types.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::verifier {

struct ChunkingParameters {
  std::uint32_t min_chunk_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint8_t version = 0;
  std::uint32_t max_chunk_size = 0;
};

struct ClassifyInput {
  const VerifyParameters& parameters;
  const std::vector<database::FileRow>& rows;
  const PathIdSet& database_directory_ids;
  PathIdSet& directory_ids;
  ChunkConsistencyScanResult& findings;
  // Present when a loaded manifest was given.
  const Manifest* manifest = nullptr;
  const std::unordered_map<std::uint16_t, ChunkingParameters>& chunking_sets;
  const matcher::PatchMatcher* unknown_exclude = nullptr;
  const runtime::CancellationToken& token;
};

// Fills the four lists of `result` (whose scan fields are complete) and adds
// what the unknown-exclude patterns cover to `unknown_excluded`.
PatcherResult<void> classify(ClassifyInput input, VerificationResult& result, PathIdSet& unknown_excluded);

}  // namespace patcher::patch::verifier
