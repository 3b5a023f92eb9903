#pragma once
// Shared pieces of received body chunks: uncompressed segments travel as
// lists of these, so their bytes are never copied on the way to the caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace patcher_download {

using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

struct BytePiece {
  Buffer buffer;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::span<const std::uint8_t> bytes() const { return {buffer->data() + offset, length}; }
};

using SegmentBytes = std::vector<BytePiece>;

inline std::size_t total_length(const SegmentBytes& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.length;
  return n;
}

inline std::vector<std::uint8_t> join(const SegmentBytes& pieces) {
  std::vector<std::uint8_t> out;
  out.reserve(total_length(pieces));
  for (const auto& p : pieces) out.insert(out.end(), p.bytes().begin(), p.bytes().end());
  return out;
}

}  // namespace patcher_download
