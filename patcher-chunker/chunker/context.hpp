#pragma once
// What one chunking run is told: the chunking parameters, the digest kind and
// how the boundary scan may use the processor. Passed by reference, never changed.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace patcher_chunker {

class DigestWorkers;

struct PatchChunkerReadSettings {
  std::uint64_t max_read_len = 4194304;
  // Upper bound of the generic chunker's read buffer; must be at least max_chunk_len.
  std::uint64_t generic_max_read_len = 4194304;
  // When set (borrowed; outlives every stream), the generic chunker digests
  // each read window on these threads while it scans the next one, holding
  // two read buffers instead of one. The chunks are the same either way.
  DigestWorkers* digest_workers = nullptr;
  // Otherwise generic ranges of at least this many bytes are read and cut on
  // a thread of their own (which then alone reads the source) while the
  // caller's thread hashes them: faster where a core is to spare, but the
  // thread and its buffer cost a few milliseconds to set up. The chunks are
  // the same either way.
  std::uint64_t scan_ahead_from = std::numeric_limits<std::uint64_t>::max();
};

// Highest scanner level first needs the most of the processor.
enum SimdLevel : std::uint32_t {
  kSimdScalar = 1,
  kSimdAesSse = 2,     // 4 lanes
  kSimdAesAvx2 = 3,    // 8 lanes; 16 with 128-bit AES where the processor has AVX-512BW
  kSimdAvx512Vaes = 4  // 16 lanes, 512-bit AES
};

struct PatchChunkerContext {
  std::uint64_t lane_len = 0;        // 0: each vector scanner's own default
  std::uint64_t scan_alignment = 0;  // 0: start the vector scan at once
  std::uint32_t min_chunk_len = 0;
  std::uint32_t avg_chunk_len = 0;
  std::uint32_t max_chunk_len = 0;
  std::uint8_t chunking_version = 0;  // 1-3 masked rule, 4+ threshold rule
  std::uint32_t simd_level = kSimdScalar;
  // The widest vector scanner to use (16, 8 or 4 lanes): at level 3 the
  // 16-lane scanner runs where the processor has AVX-512BW, and a narrower
  // limit lets tests and benchmarks reach the 8-lane one there too.
  std::uint32_t max_scan_lanes = 16;
  std::optional<std::shared_ptr<const std::string>> pak_key;  // AES-256 key of encrypted pak indexes
  std::uint8_t hash_kind = 1;
};

}  // namespace patcher_chunker
