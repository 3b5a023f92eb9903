/*
 * Merges loaded manifests into one and derives its id from a hash of its encoding. encode checks
 * its inputs, moves their lists together and calls hash, which runs encode_canonical into a
 * BufferedDigest; that passes blocks on to a DigestWriter holding the hash state and byte count.
 * The final flush must come before the digest and count are read, or the buffered tail would be
 * missing from both. The count also becomes the header's body length, which is why it must fit in
 * 32 bits.
 */
#include "patcher/patch/manifest/body_digest.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include <xxhash.h>

#include "patcher/patch/manifest/canonical_encoder.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::manifest_body_digest {
namespace {

constexpr const char* kLimitText = "Manifest body exceeds u32 size limit";

// Streaming XXH64 gives the same digest however the input is split, so buffering does not affect
// the id.
class DigestWriter {
 public:
  DigestWriter() : state_(XXH64_createState()) { XXH64_reset(state_.get(), 0); }
  bool accept(std::span<const std::uint8_t> bytes) {
    // Compares with the room left instead of adding, so the sum cannot overflow; `count_` never
    // exceeds the limit, so the subtraction cannot wrap. At a count of 0xFFFFFFF0 there is room
    // for 15 bytes, and a write of 16 is refused without touching the hash.
    if (bytes.size() > kMaxBodyBytes - count_) return false;
    XXH64_update(state_.get(), bytes.data(), bytes.size());
    count_ += bytes.size();
    return true;
  }
  std::uint64_t count() const { return count_; }
  std::uint64_t digest() const { return XXH64_digest(state_.get()); }

 private:
  struct Free {
    void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
  };
  std::unique_ptr<XXH64_state_t, Free> state_;
  std::uint64_t count_ = 0;
};

// The buffer in front of the hash; large writes bypass it.
class BufferedDigest final : public ByteSink {
 public:
  // The buffer never grows past kBufferSize, so this one allocation serves for its whole life.
  explicit BufferedDigest(DigestWriter& writer) : writer_(writer) { buffer_.reserve(kBufferSize); }
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() <= kBufferSize - buffer_.size()) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      return {};
    }
    // Held bytes go to the hash before the new ones on both paths below, which keeps the stream in
    // order. With 65000 bytes held, a write of 600 does not fit in the 536 left: the buffer is
    // flushed and then takes the 600. A write of 70000 goes straight to the hash.
    if (!flush()) return std::unexpected(std::string(kLimitText));
    if (bytes.size() < kBufferSize) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      return {};
    }
    if (!writer_.accept(bytes)) return std::unexpected(std::string(kLimitText));
    return {};
  }
  bool flush() {
    if (!writer_.accept(buffer_)) return false;
    buffer_.clear();
    return true;
  }

 private:
  DigestWriter& writer_;
  std::vector<std::uint8_t> buffer_;
};

PatcherResult<BodyDigest> hash(const Manifest& manifest) {
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "encode");
  DigestWriter writer;
  BufferedDigest buffered(writer);
  if (auto ok = encode_canonical(manifest, buffered); !ok) {
    return std::unexpected(PatcherError::invalid_data("Error encoding msgpack manifest body: " + ok.error()));
  }
  // A limit first reached by this last block is reported as an Io error, whereas one reached
  // during the encoding comes back as invalid data.
  if (!buffered.flush()) {
    return std::unexpected(PatcherError::io(runtime::IoError::custom(runtime::IoErrorKind::Other, kLimitText)));
  }
  if (writer.count() > kMaxBodyBytes) return std::unexpected(PatcherError::invalid_data(kLimitText));
  return BodyDigest{writer.digest(), writer.count()};
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  // The first non-empty list hands over its storage whole. Later ones are appended in order, and
  // entries with equal ids are all kept.
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

PatcherResult<BodyDigest> digest_manifest(const Manifest& manifest) { return hash(manifest); }

PatcherResult<PatchManifestReader> encode(std::vector<ImportedManifest> inputs, const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  if (inputs.empty()) return std::unexpected(PatcherError::invalid_data("no manifests provided for import"));
  // All readers are checked before the first manifest is taken, so an unloaded one fails the
  // import before any merging starts.
  for (const ImportedManifest& entry : inputs) {
    if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    if (!entry.reader.is_loaded()) {
      return std::unexpected(PatcherError::invalid_state("manifest reader must be loaded before import"));
    }
  }
  Manifest merged;
  for (ImportedManifest& entry : inputs) {
    if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
    Manifest m = entry.reader.take_manifest();
    entry.reader = PatchManifestReader(nullptr, std::nullopt, 0);  // the rest of the reader goes now
    // Stamped before the move, because a bundle in the merged list no longer shows which source it
    // came from. The group is part of the encoding, so the same bundles served by another group
    // give another manifest id.
    for (Bundle& b : m.bundles) b.endpoint_group_id = entry.endpoint_group_id;
    append(merged.bundles, std::move(m.bundles));
    append(merged.tags, std::move(m.tags));
    append(merged.files, std::move(m.files));
    append(merged.directories, std::move(m.directories));
    append(merged.keys, std::move(m.keys));
    append(merged.chunking_parameters, std::move(m.chunking_parameters));
  }
  inputs.clear();
  auto digest = hash(merged);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  ManifestHeader header;
  header.manifest_id = digest->digest;
  header.body_offset = 0;
  // The casts lose nothing, since hash refuses any body longer than kMaxBodyBytes.
  header.body_length = static_cast<std::uint32_t>(digest->length);
  header.uncompressed_size = static_cast<std::uint32_t>(digest->length);
  header.signed_flag = 0;
  return PatchManifestReader::loaded(header, std::move(merged));
}

}  // namespace patcher::patch::manifest_body_digest
