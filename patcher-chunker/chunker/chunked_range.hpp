#pragma once

#include <cstdint>
#include <vector>

namespace patcher_chunker {

// One cut chunk: its digest (64 bytes for SHA-512, 32 otherwise), where it
// starts in the source, how long it is and the id taken from the digest.
struct ChunkedRange {
  std::vector<std::uint8_t> digest;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::int64_t id = 0;

  bool operator==(const ChunkedRange&) const = default;
};

}  // namespace patcher_chunker
