#pragma once
// decode_msgpack: the decompressed manifest body (one MessagePack document)
// to a Manifest. Every record may come as a map (keys: field names or field
// positions) or as an array of its fields in order; absent fields keep their
// defaults. Only the form of values, integer ranges and UTF-8 are checked.

#include <cstdint>
#include <span>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/manifest/model.hpp"

namespace patcher::patch::manifest_codec {

inline constexpr const char* kTarget = "patcher::patch::manifest_codec";

PatcherResult<Manifest> decode_msgpack(std::span<const std::uint8_t> body);

}  // namespace patcher::patch::manifest_codec
