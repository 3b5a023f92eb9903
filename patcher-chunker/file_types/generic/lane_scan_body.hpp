#pragma once
// The lane-parallel block scan shared by the 4-, 8- and 16-lane scanners.
// Each scanner file is compiled for its own vector unit (see CMakeLists.txt),
// so everything here has internal linkage and uses no shared inline library
// code: nothing built for a wider unit may be picked for other files.
//
// An Engine holds the lanes' running hashes and offers:
//   Engine(const uint32_t* hashes, int32_t threshold)
//   bool run16<exact>(const uint8_t* base, size_t lane_len, size_t k, F fire)  steps k..k+15
//   bool fired()   whether a lane fired in the quiet (exact = false) steps since the last call
//   bool run1(const uint8_t* lane_bytes, size_t k, F fire)               one step
//   void run64(const uint8_t* base, size_t lane_len, size_t k)   optional: quiet steps k..k+63
//   void store(uint32_t* out)
// calling fire(mask, step) after a step in which lanes fired, and stopping
// when fire returns true.

namespace patcher_chunker::file_types::generic {
namespace {

template <class Engine>
ScanResult lane_scan(const std::uint8_t* chunk, std::size_t pos, std::size_t end, std::uint32_t hash,
                     std::uint32_t threshold, std::size_t lane_len) {
  constexpr std::size_t n = Engine::kLanes;
  const std::uint32_t* table = threshold_gear_entries();
  const std::int32_t signed_threshold = std::int32_t(threshold ^ 0x80000000u);
  if (lane_len == 0) return {false, pos, hash};
  while ((end - pos) / n >= lane_len) {
    const std::uint8_t* base = chunk + pos;
    alignas(64) std::uint32_t h[n];
    {
      // The 31 bytes before a lane fix its hash once the lane's first byte
      // is in. All lanes run the 32 bytes before their start from a zero
      // hash (positions before `pos` are chunk bytes too, as pos >= 32),
      // then drop what the first of them left in the top bit.
      alignas(64) std::uint32_t zero[n] = {};
      Engine primer(zero, signed_threshold);
      auto never = [](unsigned, std::size_t) { return false; };
      primer.template run16<false>(base - 32, lane_len, 0, never);
      primer.template run16<false>(base - 16, lane_len, 0, never);
      primer.store(h);
      for (std::size_t j = 1; j < n; ++j) h[j] -= table[*(base + j * lane_len - 32)] << 31;
      h[0] = hash;
    }
    std::size_t fired_pos[n] = {};
    std::uint32_t fired_hash[n] = {};
    Engine engine(h, signed_threshold);
    auto fire = [&](unsigned mask, std::size_t step) {
      alignas(64) std::uint32_t now[n];
      engine.store(now);
      for (std::size_t j = 0; j < n; ++j) {
        if (((mask >> j) & 1) != 0 && fired_pos[j] == 0) {
          fired_pos[j] = pos + j * lane_len + step + 1;
          fired_hash[j] = now[j];
        }
      }
      return (mask & 1) != 0;
    };
    std::size_t k = 0;
    bool lane0 = false;
    if constexpr (requires { engine.run64(base, lane_len, k); }) {
      for (; !lane0 && k + 64 <= lane_len; k += 64) {
        const Engine before = engine;
        engine.run64(base, lane_len, k);
        if (!engine.fired()) continue;
        engine = before;
        for (std::size_t i = 0; !lane0 && i < 64; i += 16) lane0 = engine.run16(base, lane_len, k + i, fire);
      }
    }
    for (; !lane0 && k + 16 <= lane_len; k += 16) {
      // Firing is rare: run 16 steps without a branch per step and only
      // repeat them step by step when some lane fired among them.
      const Engine before = engine;
      engine.template run16<false>(base, lane_len, k, fire);
      if (!engine.fired()) continue;
      engine = before;
      lane0 = engine.run16(base, lane_len, k, fire);
    }
    for (; !lane0 && k < lane_len; ++k) {
      alignas(16) std::uint8_t bytes[16] = {};
      for (std::size_t j = 0; j < n; ++j) bytes[j] = base[j * lane_len + k];
      lane0 = engine.run1(bytes, k, fire);
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (fired_pos[j] != 0) return {true, fired_pos[j], fired_hash[j]};
    }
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
