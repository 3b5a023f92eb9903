// Placeholders for the structural front ends until they are built: those file
// types must fail loudly instead of being chunked generically, which would
// give ids that match nothing in the manifest.

#include "patcher-chunker/file_types/front_ends.hpp"

namespace patcher_chunker {

namespace {
ChunkedRangeStream not_built(const char* name) {
  return ChunkedRangeStream::single_error(PatchChunkerError::invalid_state(std::string(name) + " not built"));
}
}  // namespace

ChunkedRangeStream PatchChunkerRIFF::ChunkFile(const PatchChunkerReadSettings&, const PatchChunkerContext&,
                                               PatchChunkerSource&, std::uint64_t, std::uint64_t) {
  return not_built("PatchChunkerRIFF::ChunkFile");
}
ChunkedRangeStream PatchChunkerPE::ChunkFile(const PatchChunkerReadSettings&, const PatchChunkerContext&,
                                             PatchChunkerSource&, std::uint64_t, std::uint64_t) {
  return not_built("PatchChunkerPE::ChunkFile");
}
ChunkedRangeStream PatchChunkerUnity::ChunkFile(const PatchChunkerReadSettings&, const PatchChunkerContext&,
                                                PatchChunkerSource&, std::uint64_t, std::uint64_t) {
  return not_built("PatchChunkerUnity::ChunkFile");
}
ChunkedRangeStream PatchChunkerUnrealPak::ChunkFile(const PatchChunkerReadSettings&, const PatchChunkerContext&,
                                                    PatchChunkerSource&, std::uint64_t, std::uint64_t) {
  return not_built("PatchChunkerUnrealPak::ChunkFile");
}

}  // namespace patcher_chunker
