#include "patcher-chunker/digest/blake3/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "patcher-chunker/digest/blake3/compress.hpp"

namespace patcher_chunker::blake3 {

using detail::compress;
using detail::first_eight;
using detail::kIv;
using Cv = std::array<std::uint32_t, 8>;

namespace {

Cv parent_cv(const Cv& left, const Cv& right, std::uint32_t flags = 0) {
  std::uint32_t m[16];
  std::memcpy(m, left.data(), 32);
  std::memcpy(m + 8, right.data(), 32);
  return first_eight(compress(kIv, m, 0, 64, detail::kParent | flags));
}

}  // namespace

// Whole chunks are hashed as complete subtrees of up to this many chunks, so
// that the parent nodes inside them go through the wide path too.
constexpr std::size_t kMaxSubtreeChunks = 128;

Hasher::Hasher() : Hasher(widest_unit()) {}

Hasher::Hasher(Unit unit) : unit_(usable_unit(unit)) { chunk_.cv = kIv; }

Cv Hasher::subtree_cv(Cv* cvs, std::size_t chunks) const {
  Cv scratch[kMaxSubtreeChunks / 2];
  Cv* level = cvs;
  Cv* next = scratch;
  for (; chunks > 1; chunks /= 2) {
    hash_parents(unit_, level, chunks / 2, next);
    std::swap(level, next);
  }
  return level[0];
}

void Hasher::push_chunk_cv(Cv cv, std::uint64_t total_chunks) {
  // Merge completed subtrees lazily: a subtree is complete once its chunk
  // count has a trailing zero bit, and it is merged only when a later chunk
  // proves it is not the root.
  while ((total_chunks & 1) == 0) {
    cv = parent_cv(stack_[--stack_len_], cv);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::update_chunk(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.block_len == kBlockLen) {
      std::uint32_t m[16];
      detail::load_block(chunk_.block.data(), m);
      chunk_.cv = first_eight(compress(chunk_.cv, m, chunk_.counter, kBlockLen,
                                       chunk_.blocks_compressed == 0 ? detail::kChunkStart : 0));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.block_len, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len = std::uint8_t(chunk_.block_len + take);
    input = input.subspan(take);
  }
}

void Hasher::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.len() == kChunkLen) {
      // More input follows, so this chunk is not the root.
      std::uint32_t m[16];
      detail::load_block(chunk_.block.data(), m);
      Cv cv = first_eight(compress(chunk_.cv, m, chunk_.counter, chunk_.block_len,
                                   (chunk_.blocks_compressed == 0 ? detail::kChunkStart : 0) | detail::kChunkEnd));
      std::uint64_t next = chunk_.counter + 1;
      push_chunk_cv(cv, next);
      chunk_ = ChunkState{};
      chunk_.cv = kIv;
      chunk_.counter = next;
    }
    if (chunk_.len() == 0 && input.size() > kChunkLen) {
      // Whole chunks with more input behind them (so none is the root) go in
      // power-of-two subtrees that start at a multiple of their size; the
      // stack then merges each like one chunk of a coarser level.
      // The chaining values of a whole group are computed first, so that the
      // lanes stay full whatever the split into subtrees.
      std::size_t count = (input.size() - 1) / kChunkLen;
      Cv cvs[kMaxSubtreeChunks];
      while (count > 0) {
        const std::size_t group = std::min(count, kMaxSubtreeChunks);
        hash_chunks(unit_, input.data(), group, chunk_.counter, cvs);
        for (std::size_t pos = 0; pos < group;) {
          std::size_t n = std::bit_floor(group - pos);
          if (chunk_.counter != 0) n = std::min<std::size_t>(n, std::size_t(1) << std::countr_zero(chunk_.counter));
          const Cv cv = subtree_cv(cvs + pos, n);
          push_chunk_cv(cv, (chunk_.counter + n) >> std::countr_zero(n));
          chunk_.counter += n;
          pos += n;
        }
        input = input.subspan(group * kChunkLen);
        count -= group;
      }
    }
    std::size_t take = std::min(kChunkLen - chunk_.len(), input.size());
    update_chunk(input.first(take));
    input = input.subspan(take);
  }
}

std::array<std::uint8_t, kOutLen> Hasher::finalize() const {
  std::uint32_t m[16];
  std::array<std::uint8_t, kBlockLen> block = chunk_.block;
  std::memset(block.data() + chunk_.block_len, 0, kBlockLen - chunk_.block_len);
  detail::load_block(block.data(), m);
  std::uint32_t flags = (chunk_.blocks_compressed == 0 ? detail::kChunkStart : 0) | detail::kChunkEnd;
  Cv cv = chunk_.cv;
  std::uint64_t counter = chunk_.counter;
  std::uint32_t block_len = chunk_.block_len;
  for (std::size_t i = stack_len_; i > 0; --i) {
    // The pending output becomes the right child of the next parent.
    Cv right = first_eight(compress(cv, m, counter, block_len, flags));
    std::memcpy(m, stack_[i - 1].data(), 32);
    std::memcpy(m + 8, right.data(), 32);
    cv = kIv;
    counter = 0;
    block_len = kBlockLen;
    flags = detail::kParent;
  }
  auto words = compress(cv, m, counter, block_len, flags | detail::kRoot);
  std::array<std::uint8_t, kOutLen> out;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = std::uint8_t(words[i] >> (8 * b));
  }
  return out;
}

std::array<std::uint8_t, kOutLen> hash(std::span<const std::uint8_t> input) {
  Hasher hasher;
  hasher.update(input);
  return hasher.finalize();
}

}  // namespace patcher_chunker::blake3
