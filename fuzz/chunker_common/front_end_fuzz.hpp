#pragma once
// Shared harness of the front-end fuzzers. The first input byte picks the
// options (a pak key or none, a range not starting at 0); the rest is the
// file. Every read must stay inside the range, chunks must come in order and
// inside it, and a front end whose pieces tile the range must cover all of
// it when it ends without an error.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "patcher-chunker/chunker/chunker.hpp"

namespace patcher_chunker::fuzz {

enum class Coverage { Tiles, InOrder };

class RangeSource final : public PatchChunkerSource {
 public:
  RangeSource(const std::uint8_t* data, std::uint64_t start, std::uint64_t end)
      : data_(data), start_(start), end_(end) {}
  std::expected<void, PatchChunkerError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset < start_ || offset > end_ || buffer.size() > end_ - offset) std::abort();
    if (!buffer.empty()) std::memcpy(buffer.data(), data_ + offset, buffer.size());
    return {};
  }

 private:
  const std::uint8_t* data_;
  std::uint64_t start_;
  std::uint64_t end_;
};

inline int run_front_end(const std::uint8_t* data, std::size_t size, std::uint8_t file_type, Coverage coverage) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  ++data;
  --size;
  const std::uint64_t start = std::min<std::uint64_t>(options >> 4, size);
  const std::uint64_t end = size;

  PatchChunkerContext context;
  context.chunking_version = 4;
  context.hash_kind = 2;
  context.min_chunk_len = 64;
  context.avg_chunk_len = 256;
  context.max_chunk_len = 1024;
  if (options & 1) context.pak_key = std::make_shared<const std::string>("0123456789abcdef0123456789ABCDEF");
  if (options & 2) context.pak_key = std::make_shared<const std::string>("short key");
  const PatchChunkerReadSettings settings{4096, 4096};

  RangeSource source(data, start, end);
  auto stream = PatchChunker::ChunkFileRange(settings, context, source, file_type, start, end);
  std::uint64_t at = start;
  bool failed = false;
  while (auto item = stream.next()) {
    if (!*item) {
      failed = true;
      (void)item->error().chain();
      break;
    }
    const auto& chunk = **item;
    if (chunk.length == 0 || chunk.offset < at || chunk.offset > end || chunk.length > end - chunk.offset) std::abort();
    if (coverage == Coverage::Tiles && chunk.offset != at) std::abort();
    at = chunk.offset + chunk.length;
  }
  if (stream.next()) std::abort();
  if (!failed && coverage == Coverage::Tiles && at != end) std::abort();
  return 0;
}

}  // namespace patcher_chunker::fuzz
