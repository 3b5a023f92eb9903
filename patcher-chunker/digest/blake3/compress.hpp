#pragma once
// The BLAKE3 compression function shared by the portable and vector paths.

#include <array>
#include <cstdint>
#include <cstring>

#include "patcher-chunker/digest/blake3/wide.hpp"

namespace patcher_chunker::blake3::detail {

// The functions below have internal linkage: every file that uses them keeps
// its own copy, compiled at that file's optimisation level. Shared inline
// copies would let the linker pick one for the whole program, and a test
// program compiled without optimisation would then slow the library's own
// hashing down to its copy's speed.

inline constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                     0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
inline constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
inline constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

static inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

static inline void load_block(const std::uint8_t* block, std::uint32_t* m) {
  for (int i = 0; i < 16; ++i) {
    m[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8 | std::uint32_t(block[4 * i + 2]) << 16 |
           std::uint32_t(block[4 * i + 3]) << 24;
  }
}

// Full 16-word output of one compression.
static inline std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& cv,
                                                     const std::uint32_t* block_words, std::uint64_t counter,
                                                     std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
                         cv[6],  cv[7],  kIv[0], kIv[1], kIv[2], kIv[3],
                         std::uint32_t(counter), std::uint32_t(counter >> 32), block_len, flags};
  // Rounds read the message through the precomputed schedule instead of
  // permuting a copy, which lets the compiler keep the state in registers.
  const std::uint32_t* m = block_words;
#pragma GCC unroll 7
  for (int round = 0; round < 7; ++round) {
    const std::uint8_t* w = kSchedule.words[round];
    g(s, 0, 4, 8, 12, m[w[0]], m[w[1]]);
    g(s, 1, 5, 9, 13, m[w[2]], m[w[3]]);
    g(s, 2, 6, 10, 14, m[w[4]], m[w[5]]);
    g(s, 3, 7, 11, 15, m[w[6]], m[w[7]]);
    g(s, 0, 5, 10, 15, m[w[8]], m[w[9]]);
    g(s, 1, 6, 11, 12, m[w[10]], m[w[11]]);
    g(s, 2, 7, 8, 13, m[w[12]], m[w[13]]);
    g(s, 3, 4, 9, 14, m[w[14]], m[w[15]]);
  }
  std::array<std::uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

static inline std::array<std::uint32_t, 8> first_eight(const std::array<std::uint32_t, 16>& words) {
  std::array<std::uint32_t, 8> out;
  std::memcpy(out.data(), words.data(), sizeof out);
  return out;
}

// Chaining value of one whole chunk that is not the root.
static inline std::array<std::uint32_t, 8> chunk_cv_portable(const std::uint8_t* chunk, std::uint64_t counter) {
  std::array<std::uint32_t, 8> cv = kIv;
  std::uint32_t m[16];
  for (int b = 0; b < 16; ++b) {
    load_block(chunk + 64 * b, m);
    std::uint32_t flags = (b == 0 ? kChunkStart : 0) | (b == 15 ? kChunkEnd : 0);
    cv = first_eight(compress(cv, m, counter, 64, flags));
  }
  return cv;
}

}  // namespace patcher_chunker::blake3::detail
