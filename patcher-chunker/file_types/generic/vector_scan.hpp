#pragma once
// Vector boundary scanners of the threshold rule. Each covers whole blocks of
// lanes * lane_len bytes while they fit before `end`, and reports either the
// first firing position or how far it got and the running hash there.

#include <cstddef>
#include <cstdint>

namespace patcher_chunker::file_types::generic {

struct ScanResult {
  bool cut = false;
  std::size_t pos = 0;  // the cut, or the position the scan reached
  std::uint32_t hash = 0;
};

// `chunk` points at chunk byte 0; positions count consumed bytes. A position
// fires when (hash xor 0x80000000) <= threshold (unsigned). `fetch_ahead`:
// the bytes may come from memory, so each block's lines are fetched before
// its steps need them; over bytes already in the cache those fetches cost
// about a tenth of the scan.
ScanResult scan_4_lanes(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                        std::uint32_t threshold, std::size_t lane_len, bool fetch_ahead);
ScanResult scan_8_lanes(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                        std::uint32_t threshold, std::size_t lane_len, bool fetch_ahead);
ScanResult scan_16_lanes(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                         std::uint32_t threshold, std::size_t lane_len, bool fetch_ahead);
// Sixteen lanes in one register with 128-bit AES instructions, for processors
// without VAES.
ScanResult scan_16_lanes_aesni(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                               std::uint32_t threshold, std::size_t lane_len, bool fetch_ahead);

inline constexpr std::size_t kDefaultLaneLen4 = 960;
inline constexpr std::size_t kDefaultLaneLen8 = 1984;
// The 16-lane scanner with VAES runs four registers of sixteen lanes side by
// side: its blocks hold this many lanes.
inline constexpr std::size_t kLanes16 = 64;
// A block runs to its end once a lane other than the first fired, so the
// widest block stays short next to a medium chunk; shorter lanes cost more
// warm-up per byte, longer ones more overshoot past the cut. With the 32
// warm-up steps a lane runs whole windows of the 64-step loop.
inline constexpr std::size_t kDefaultLaneLen16 = 160;
// The one without VAES has blocks of 16 lanes; lanes of 160 to 992 bytes
// scanned alike on medium chunks there, the longer ones a little faster on
// large chunks.
inline constexpr std::size_t kDefaultLaneLenAesni16 = 480;
// The block that ends a level has lanes of 32 + 64i bytes, whole windows too.
inline constexpr std::size_t kFitBase16 = 32;
inline constexpr std::size_t kFitStep16 = 64;

}  // namespace patcher_chunker::file_types::generic
