#pragma once
// The canonical MessagePack form of a Manifest that the merged manifest's id
// is computed over: every record a map keyed by field names, integers in
// their smallest form, empty lists (and their keys) left out. Only ever
// hashed, never stored, so the form is fixed here rather than by the decoder.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "patcher/patch/manifest/model.hpp"

namespace patcher::patch::manifest_body_digest {

// Where encoded bytes go; a refusal stops the encoding with its text.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
};

std::expected<void, std::string> encode_canonical(const Manifest& manifest, ByteSink& sink);

}  // namespace patcher::patch::manifest_body_digest
