/*
 * Turns the bytes of one manifest file into a checked Manifest and then answers lookups on it. The
 * signature covers the file as stored and is checked before anything is unpacked, while the
 * manifest id covers the unpacked body and is checked before decoding. Results land in header_ and
 * manifest_, and the file bytes in raw_ are dropped on success. The chunk index is the one part
 * const methods may fill in later, so it sits behind its own mutex.
 */
#include "patcher/patch/manifest/reader.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include <string_view>
#include <unordered_map>

#include "patcher/patch/manifest/codec.hpp"
#include "patcher/patch/manifest/decompress.hpp"
#include "patcher/patch/manifest/not_loaded.hpp"
#include "patcher/patch/manifest/release_records.hpp"
#include "patcher/patch/manifest/signature.hpp"
#include "runtime/log.hpp"

namespace patcher::patch {

namespace {

constexpr const char* kTarget = "patcher::patch::manifest_reader";
// Caps whatever follows the signed bytes, before the key is parsed or any RSA work starts.
constexpr std::size_t kMaxSignatureBytes = 4096;

ManifestBytes empty_bytes() { return std::make_shared<const std::vector<std::uint8_t>>(); }

}  // namespace

// A null pointer becomes an empty buffer, because load() and verify_signature() dereference raw_
// without a test.
PatchManifestReader::PatchManifestReader(ManifestBytes file_bytes, std::optional<std::vector<std::uint8_t>> public_key,
                                         std::uint64_t size_limit)
    : public_key_(std::move(public_key)), raw_(file_bytes ? std::move(file_bytes) : empty_bytes()), size_limit_(size_limit) {}

// Takes header and manifest as given, with none of load()'s checks; the chunk index is left to the
// first chunk_index() call.
PatchManifestReader PatchManifestReader::loaded(ManifestHeader header, Manifest manifest) {
  PatchManifestReader reader(empty_bytes(), std::nullopt, 0);
  reader.header_ = header;
  reader.manifest_ = std::move(manifest);
  return reader;
}

PatcherResult<void> PatchManifestReader::load() {
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "PatchManifestReader::LoadManifest");
  const std::vector<std::uint8_t>& file = *raw_;
  auto parsed = manifest_reader::header::parse(file.data(), file.size(), file.size(), size_limit_);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  header_ = *parsed;

  // Must come before the body is touched: with a key configured, the decompressor and decoder then
  // see only signed bytes.
  if (auto ok = verify_signature(); !ok) return ok;

  std::span<const std::uint8_t> body(file.data() + header_->body_offset, header_->body_length);
  if (auto ok = manifest_reader::check_zstd_magic(body); !ok) return ok;
  // The announced size bounds what the body may unpack to (the size limit
  // where none is announced): the check above is only worth what this keeps.
  const std::uint64_t cap = header_->uncompressed_size != 0 ? header_->uncompressed_size : size_limit_;
  // With 1000 bytes announced the cap is 1000; with 0 announced and a size limit of 5000 it is
  // 5000.
  auto decompressed = manifest_reader::decompress_body(body, header_->uncompressed_size, cap);
  if (!decompressed) return std::unexpected(std::move(decompressed.error()));
  if (auto ok = check_manifest_id(decompressed->bytes()); !ok) return ok;
  auto manifest = manifest_codec::decode_msgpack(decompressed->bytes());
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  // Stored before the remaining checks, since the index builder and both record checks read the
  // manifest through this reader.
  manifest_ = std::move(*manifest);
  // The checks across records need the chunk index, which every patch
  // builds anyway: it is kept for the first user.
  auto index = manifest_utils::build_chunk_index(*this);
  auto checked = release_records::check_file_sizes(*this, *index);
  if (checked) checked = release_records::check_link_chains(*this);
  if (!checked) {
    // Makes is_loaded() false again, so a manifest that failed a record check cannot be used.
    manifest_.reset();
    return checked;
  }
  {
    std::lock_guard lock(index_slot_->mutex);
    index_slot_->index = std::move(index);
  }
  // Gives up this reader's share of the file bytes. A second load() would therefore parse an empty
  // buffer.
  raw_ = empty_bytes();
  return {};
}

PatcherResult<void> PatchManifestReader::verify_signature() const {
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "PatchManifestReader::VerifySignature");
  // Without a key even a signed manifest passes unchecked; with one, an unsigned manifest is
  // refused below.
  if (!public_key_) return {};
  if (!header_) manifest_not_loaded();
  if (!header_->is_signed()) return std::unexpected(PatcherError::invalid_data("No manifest signature found"));
  const std::vector<std::uint8_t>& file = *raw_;
  const std::uint64_t body_end = header_->body_end();
  // Everything after the body counts as signature: a 1256-byte file whose body ends at 1000 leaves
  // 256 bytes, the size a 2048-bit key needs. The subtraction is unsigned and relies on body_end()
  // lying within the file.
  const std::uint64_t signature_length = file.size() - body_end;
  if (signature_length > kMaxSignatureBytes) {
    return std::unexpected(PatcherError::invalid_data("Manifest signature too large"));
  }
  return manifest_reader::verify_rsa_sha256(*public_key_, std::span(file.data(), body_end),
                                            std::span(file.data() + body_end, signature_length));
}

PatcherResult<void> PatchManifestReader::check_manifest_id(std::span<const std::uint8_t> body) const {
  if (!header_) manifest_not_loaded();
  // The seed of 0 is part of the id's definition here; another seed would reject every matching
  // manifest.
  const std::uint64_t computed = XXH64(body.data(), body.size(), 0);
  if (computed != header_->manifest_id) {
    return std::unexpected(PatcherError::invalid_data(
        fmt::format("Invalid manifest ID {:016X}: Expected {:016X}", computed, header_->manifest_id)));
  }
  return {};
}

const ManifestHeader& PatchManifestReader::header() const {
  if (!header_) manifest_not_loaded();
  return *header_;
}

const Manifest& PatchManifestReader::manifest() const {
  if (!manifest_) manifest_not_loaded();
  return *manifest_;
}

const std::vector<File>* PatchManifestReader::files() const {
  return manifest_ && !manifest_->files.empty() ? &manifest_->files : nullptr;
}

const std::vector<ChunkingParameterSet>* PatchManifestReader::chunking_parameters() const {
  return manifest_ && !manifest_->chunking_parameters.empty() ? &manifest_->chunking_parameters : nullptr;
}

std::shared_ptr<const ManifestChunkIndex> PatchManifestReader::chunk_index() const {
  if (!manifest_) return std::make_shared<const ManifestChunkIndex>();
  // Held during the build, so build_chunk_index must not call back into chunk_index(): the mutex
  // is not recursive.
  std::lock_guard lock(index_slot_->mutex);
  if (!index_slot_->index) index_slot_->index = manifest_utils::build_chunk_index(*this);
  return index_slot_->index;
}

std::uint64_t PatchManifestReader::tag_mask(const std::vector<std::string>& names) const {
  if (names.empty()) return 0;
  // The keys view the names inside the manifest's tags, which stay put for the length of this
  // call.
  std::unordered_map<std::string_view, std::uint8_t> ids;
  for (const Tag& tag : manifest().tags) {
    if (!tag.name.empty()) ids[tag.name] = tag.id;
  }
  std::uint64_t mask = 0;
  for (const std::string& name : names) {
    auto found = ids.find(name);
    // Tag ids 1 and 3 give binary 101, that is 5. The range test also keeps the shift within 0 to
    // 63, as shifting a 64-bit value further is undefined.
    if (found != ids.end() && found->second >= 1 && found->second <= 64) mask |= std::uint64_t{1} << (found->second - 1);
  }
  return mask;
}

bool PatchManifestReader::chunk_index_built() const {
  std::lock_guard lock(index_slot_->mutex);
  return index_slot_->index != nullptr;
}

// Needs exclusive access, since the mutex guards only the index. The header stays, so header() and
// manifest_id() still work; index pointers already handed out stay valid through their shared
// ownership.
Manifest PatchManifestReader::take_manifest() {
  if (!manifest_) manifest_not_loaded();
  Manifest out = std::move(*manifest_);
  manifest_.reset();
  std::lock_guard lock(index_slot_->mutex);
  index_slot_->index.reset();
  return out;
}

}  // namespace patcher::patch
