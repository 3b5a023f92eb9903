#pragma once
// The result of the chunk consistency scan.

#include <cstdint>
#include <vector>

namespace patcher::patch::database {

enum class ChunkConsistencyIssueKind : std::uint8_t {
  InvalidMetadata = 0,  // non-integer or negative file size, chunk offset or size
  Overlap = 1,          // starts before the end of the chunk in front of it
  BeyondFileSize = 2,   // starts after or reaches past the end of its file
};

struct ChunkConsistencyIssue {
  std::int64_t path_id = 0;
  std::int64_t offset = 0;  // 0 for an issue of the file row itself
  ChunkConsistencyIssueKind kind = ChunkConsistencyIssueKind::InvalidMetadata;
  bool operator==(const ChunkConsistencyIssue&) const = default;
};

struct ChunkConsistencyScan {
  std::vector<ChunkConsistencyIssue> issues;  // ascending path_id, at most one per file
  std::int64_t chunk_count = 0;               // every row of chunks, orphans included
};

}  // namespace patcher::patch::database
