#pragma once
// The merged manifest: the imported manifests concatenated in source order,
// every bundle stamped with the endpoint group of the source that served it,
// and an id that is XXH64 (seed 0) of the canonical encoding. The encoding is
// streamed through a 64 KiB buffer into the hash and never held whole.

#include <cstdint>
#include <vector>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/reader.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch {

struct ImportedManifest {
  PatchManifestReader reader;
  std::uint16_t endpoint_group_id = 0;
};

namespace manifest_body_digest {

inline constexpr const char* kTarget = "patcher::patch::manifest_body_digest";
inline constexpr std::size_t kBufferSize = 65536;
inline constexpr std::uint64_t kMaxBodyBytes = 0xFFFFFFFFULL;

// Digest of one manifest as the merge computes it, with its byte count.
struct BodyDigest {
  std::uint64_t digest = 0;
  std::uint64_t length = 0;
};
PatcherResult<BodyDigest> digest_manifest(const Manifest& manifest);

// Consumes `inputs`; every reader is released whatever the outcome.
PatcherResult<PatchManifestReader> encode(std::vector<ImportedManifest> inputs, const runtime::CancellationToken& token);

}  // namespace manifest_body_digest
}  // namespace patcher::patch
