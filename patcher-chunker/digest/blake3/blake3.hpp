#pragma once
// BLAKE3 in its plain hash mode with the default 32-byte output.

#include <array>
#include <cstdint>
#include <span>

namespace patcher_chunker::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

// The vector units the facility can use, narrowest first. Every unit gives
// the same values; the widest one the processor offers is the default.
enum class Unit { portable, avx2, avx512 };
Unit widest_unit();
// `wanted`, or the widest unit the processor offers when that is narrower.
Unit usable_unit(Unit wanted);

class Hasher {
 public:
  Hasher();
  // Uses at most `unit` (tests check each unit against the portable one).
  explicit Hasher(Unit unit);
  void update(std::span<const std::uint8_t> input);
  std::array<std::uint8_t, kOutLen> finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);
  void update_chunk(std::span<const std::uint8_t> input);

  // Chaining value of the complete subtree over cvs[0 .. chunks), a power of
  // two; overwrites cvs.
  std::array<std::uint32_t, 8> subtree_cv(std::array<std::uint32_t, 8>* cvs, std::size_t chunks) const;

  Unit unit_;
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::size_t stack_len_ = 0;
};

std::array<std::uint8_t, kOutLen> hash(std::span<const std::uint8_t> input);

// Where the inputs are. The wide paths read many inputs a stride apart,
// more streams than the hardware prefetchers follow, so they fetch each
// next batch's inputs while they hash one; inputs the caller has just read
// (or scanned) are in the cache already and need no such fetches.
enum class Inputs { in_memory, in_cache };

// out[k] = hash(inputs[k]) for every input. The inputs share the vector
// lanes (leaves first, then parent nodes level by level), so inputs of a few
// dozen leaves hash nearly as fast as one long input. `fetch_meanwhile` is
// brought into the cache bit by bit while the vector units hash (the caller's
// next input, say); it is not read.
void hash_many(std::span<const std::span<const std::uint8_t>> inputs, std::array<std::uint8_t, kOutLen>* out,
               std::span<const std::uint8_t> fetch_meanwhile = {}, Inputs where = Inputs::in_memory);
void hash_many(Unit unit, std::span<const std::span<const std::uint8_t>> inputs,
               std::array<std::uint8_t, kOutLen>* out, std::span<const std::uint8_t> fetch_meanwhile = {},
               Inputs where = Inputs::in_memory);

// Compresses `count` whole chunks laid out back to back, chunk i with counter
// `first_counter + i`, writing each chaining value to `out`. Uses the widest
// vector unit available; every path gives the same values. `fetch_meanwhile`
// is brought into the cache bit by bit meanwhile, and `where` tells where
// the input is, as for hash_many.
void hash_chunks(const std::uint8_t* input, std::size_t count, std::uint64_t first_counter,
                 std::array<std::uint32_t, 8>* out);
void hash_chunks(Unit unit, const std::uint8_t* input, std::size_t count, std::uint64_t first_counter,
                 std::array<std::uint32_t, 8>* out, std::span<const std::uint8_t> fetch_meanwhile = {},
                 Inputs where = Inputs::in_memory);
// Parent chaining values (not the root) of `count` neighbouring pairs of
// children: out[i] = parent(children[2i], children[2i + 1]).
void hash_parents(Unit unit, const std::array<std::uint32_t, 8>* children, std::size_t count,
                  std::array<std::uint32_t, 8>* out);

}  // namespace patcher_chunker::blake3
