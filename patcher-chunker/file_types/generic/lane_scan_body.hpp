#pragma once
// The lane-parallel block scan shared by the 4-, 8- and 16-lane scanners.
// Each scanner file is compiled for its own vector unit (see CMakeLists.txt),
// so everything here has internal linkage and uses no shared inline library
// code: nothing built for a wider unit may be picked for other files.
//
// An Engine holds the lanes' running hashes and offers:
//   Engine(const uint32_t* hashes, int32_t threshold)
//   bool run16<exact>(const uint8_t* base, size_t lane_len, size_t k, F fire)  steps k..k+15
//   unsigned fired()   the lanes that fired in the quiet (exact = false) steps since the last call
//   bool run1(const uint8_t* lane_bytes, size_t k, F fire)               one step
//   bool run64(const uint8_t* base, size_t lane_len, size_t k, size_t warm, const uint64_t& live, F fire,
//              size_t ahead)
//        optional: steps k..k+63, replaying exactly where a lane of `live` fired;
//        steps below `warm` need no test; the lines `ahead` bytes on are fetched (none when 0)
//   void store(uint32_t* out)
// calling fire(mask, step) after a step in which lanes fired, and stopping
// when fire returns true.

namespace patcher_chunker::file_types::generic {
namespace {

template <class Engine>
ScanResult lane_scan(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                     std::uint32_t threshold, std::size_t lane_len, bool fetch_ahead) {
  constexpr std::size_t n = Engine::kLanes;
  // Steps each lane runs before its first position. A hash is a function of
  // the 32 bytes just consumed, so a lane that starts this far ahead of its
  // first byte from a zero hash has that position's exact hash by then
  // (the bytes before `pos` are chunk bytes, as pos >= 32). Every lane, the
  // first one too, warms up this way at the speed of the scan itself.
  constexpr std::size_t kWarm = 32;
  constexpr std::uint64_t kAllLanes = n == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
  const std::int32_t signed_threshold = std::int32_t(threshold ^ 0x80000000u);
  if (lane_len == 0) return {false, pos, hash};
  if (fetch_ahead && (end - pos) / n >= lane_len) {
    // A block's lanes are more streams than the hardware prefetchers
    // follow, and a chunk's first block (past its minimum length) comes
    // from memory: ask for all of its lines at once rather than lane by
    // lane as the steps reach them. (The 16-lane scanners fetch each next
    // block while they scan one.)
    for (const std::uint8_t* p = chunk + pos - kWarm; p < chunk + pos + n * lane_len; p += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
  }
  while ((end - pos) / n >= lane_len) {
    const std::uint8_t* base = chunk + pos - kWarm;
    const std::size_t steps = kWarm + lane_len;
    alignas(64) std::uint32_t h[n] = {};
    Engine engine(h, signed_threshold);
    // Lanes that may still hold the cut: those below the lowest lane that
    // fired so far. Firing in the others needs no exact replay.
    std::uint64_t live = kAllLanes;
    std::size_t cut_pos = 0;
    std::uint32_t cut_hash = 0;
    auto fire = [&](std::uint64_t mask, std::size_t step) {
      mask &= live;
      if (step < kWarm || mask == 0) return false;
      alignas(64) std::uint32_t now[n];
      engine.store(now);
      const unsigned j = unsigned(std::countr_zero(mask));
      cut_pos = pos + j * lane_len + (step - kWarm) + 1;
      cut_hash = now[j];
      live = (std::uint64_t(1) << j) - 1;
      return j == 0;
    };
    std::size_t k = 0;
    bool done = false;
    const std::size_t ahead = fetch_ahead ? n * lane_len : 0;
    if constexpr (requires { engine.run64(base, lane_len, k, kWarm, live, fire, ahead); }) {
      for (; !done && k + 64 <= steps; k += 64) done = engine.run64(base, lane_len, k, kWarm, live, fire, ahead);
    }
    for (; !done && k + 16 <= steps; k += 16) {
      // Firing is rare: run 16 steps without a branch per step and only
      // repeat them step by step when some lane fired among them.
      const Engine before = engine;
      engine.template run16<false>(base, lane_len, k, fire);
      if ((engine.fired() & live) == 0) continue;
      engine = before;
      done = engine.run16(base, lane_len, k, fire);
    }
    for (; !done && k < steps; ++k) {
      alignas(64) std::uint8_t bytes[n < 16 ? 16 : n] = {};
      for (std::size_t j = 0; j < n; ++j) bytes[j] = base[j * lane_len + k];
      done = engine.run1(bytes, k, fire);
    }
    if (live != kAllLanes) return {true, cut_pos, cut_hash};
    engine.store(h);
    hash = h[n - 1];
    pos += n * lane_len;
  }
  return {false, pos, hash};
}

// Four lanes' 16 bytes each, regrouped so that dword r of out[q] holds the
// four lanes' bytes at step 4q + r.
inline void transpose_4x16(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i out[4]) {
  const __m128i a_lo = _mm_unpacklo_epi8(r0, r1), a_hi = _mm_unpackhi_epi8(r0, r1);
  const __m128i b_lo = _mm_unpacklo_epi8(r2, r3), b_hi = _mm_unpackhi_epi8(r2, r3);
  out[0] = _mm_unpacklo_epi16(a_lo, b_lo);
  out[1] = _mm_unpackhi_epi16(a_lo, b_lo);
  out[2] = _mm_unpacklo_epi16(a_hi, b_hi);
  out[3] = _mm_unpackhi_epi16(a_hi, b_hi);
}

inline void load_group(const std::uint8_t* base, std::size_t lane_len, std::size_t first_lane, std::size_t k,
                       __m128i out[4]) {
  auto row = [&](std::size_t j) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + (first_lane + j) * lane_len + k));
  };
  transpose_4x16(row(0), row(1), row(2), row(3), out);
}

}  // namespace
}  // namespace patcher_chunker::file_types::generic
