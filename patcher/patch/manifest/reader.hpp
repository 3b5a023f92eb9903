#pragma once
// PatchManifestReader: the bytes of one release manifest file to a verified,
// decoded Manifest. Created unloaded, loaded once with exclusive access (on
// the blocking pool), then shared read-only by the tasks of one operation.
//
// load(): header, signature (only when a public key is configured), zstd
// body (never unpacked past its announced size, or the size limit when it
// announces none), manifest id (XXH64 of the body), MessagePack decode, then
// the checks across records (release_records.hpp), which build the chunk
// index. A header that
// parsed stays stored even when a later step fails; the file bytes stay
// until a load succeeds and are released then.
//
// The accessors header(), manifest_id() and manifest() are a programming
// error (the process aborts) on a reader that has not loaded.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/chunk_index.hpp"
#include "patcher/patch/manifest/header.hpp"
#include "patcher/patch/manifest/model.hpp"

namespace patcher::patch {

using ManifestBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class PatchManifestReader {
 public:
  // `public_key`: PKCS#1 DER RSA public key; absent means no signature check.
  // `size_limit`: the largest accepted announced uncompressed size; 0 = none.
  PatchManifestReader(ManifestBytes file_bytes, std::optional<std::vector<std::uint8_t>> public_key,
                      std::uint64_t size_limit);
  // A reader that already holds a manifest (the merge step builds these).
  static PatchManifestReader loaded(ManifestHeader header, Manifest manifest);

  PatchManifestReader(PatchManifestReader&&) noexcept = default;
  PatchManifestReader& operator=(PatchManifestReader&&) noexcept = default;
  PatchManifestReader(const PatchManifestReader&) = delete;
  PatchManifestReader& operator=(const PatchManifestReader&) = delete;

  // LoadManifest. Runs entirely on the calling thread.
  PatcherResult<void> load();

  const ManifestHeader& header() const;
  std::uint64_t manifest_id() const { return header().manifest_id; }
  const Manifest& manifest() const;
  // Null when the list is empty (or nothing is loaded).
  const std::vector<File>* files() const;
  const std::vector<ChunkingParameterSet>* chunking_parameters() const;
  // Built by load (or on first use for a reader made loaded); concurrent first callers wait for one build. An
  // unloaded reader gives an empty index.
  std::shared_ptr<const ManifestChunkIndex> chunk_index() const;
  // The mask of the named tags: bit k-1 for every name whose tag id k lies
  // in 1..64 (of two tags with one name the later wins; unnamed tags and
  // unknown names add nothing). Needs a loaded manifest.
  std::uint64_t tag_mask(const std::vector<std::string>& names) const;

  bool is_loaded() const { return manifest_.has_value(); }
  // The header stored by the last load, if its header step passed.
  const std::optional<ManifestHeader>& stored_header() const { return header_; }
  std::size_t raw_size() const { return raw_ ? raw_->size() : 0; }
  // Whether the chunk index slot holds a built index.
  bool chunk_index_built() const;

  // Moves the manifest out (the merge step); the reader is unloaded after.
  Manifest take_manifest();

 private:
  PatcherResult<void> verify_signature() const;
  PatcherResult<void> check_manifest_id(std::span<const std::uint8_t> body) const;

  struct IndexSlot {
    std::mutex mutex;
    std::shared_ptr<const ManifestChunkIndex> index;
  };

  std::optional<ManifestHeader> header_;
  std::optional<std::vector<std::uint8_t>> public_key_;
  std::optional<Manifest> manifest_;
  ManifestBytes raw_;
  std::uint64_t size_limit_ = 0;
  std::unique_ptr<IndexSlot> index_slot_ = std::make_unique<IndexSlot>();
};

}  // namespace patcher::patch
