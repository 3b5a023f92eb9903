#pragma once
// The system's chunk digest (the chunker's implementation) as the download
// engine's digest factory: every downloaded segment is checked with exactly
// the digest that names chunks everywhere else.

#include "patcher-download/layers/verify.hpp"

namespace patcher_download {

ChunkDigestFactory system_chunk_digests();

}  // namespace patcher_download
