#include "patcher-chunker/digest/blake3/blake3.hpp"
#include "patcher-chunker/digest/blake3/compress.hpp"

namespace patcher_chunker::blake3 {

void hash_chunks(const std::uint8_t* input, std::size_t count, std::uint64_t first_counter,
                 std::array<std::uint32_t, 8>* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = detail::chunk_cv_portable(input + i * kChunkLen, first_counter + i);
}

}  // namespace patcher_chunker::blake3
