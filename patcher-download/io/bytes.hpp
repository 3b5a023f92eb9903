#pragma once
// Shared pieces of received body chunks: uncompressed segments travel as
// lists of these, so their bytes are never copied on the way to the caller.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/bytes.hpp"

namespace patcher_download {

using http_client::Buffer;
using http_client::ByteVector;
using http_client::DefaultInitAllocator;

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

// The pieces in one new buffer, copied without zero-filling it first.
inline Buffer join_buffer(const SegmentBytes& pieces) {
  auto out = std::make_shared<ByteVector>(total_length(pieces));
  std::size_t at = 0;
  for (const auto& p : pieces) {
    if (p.length != 0) std::memcpy(out->data() + at, p.bytes().data(), p.length);
    at += p.length;
  }
  return out;
}

}  // namespace patcher_download
