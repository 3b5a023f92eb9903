#pragma once
// Hostile releases for tests: a good release's manifest read back, changed
// the way an attacker (or a broken producer) would, and signed again under a
// key made at test time, beside the release's bundles, so that the patcher
// meets it through its normal door. Also the decompression bomb: a body
// whose first frame is the real manifest and whose next frame unpacks to
// any number of zero bytes, written without ever holding them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/manifest_writer/writer.hpp"

namespace manifest_writer {

// A zstd frame of `count` zero bytes, compressed a block at a time.
Bytes zstd_zeros(std::uint64_t count);

// The manifest of `content/manifests/<id>.manifest` (read without a
// signature check), changed by `edit`, written signed by `key` as
// `content/manifests/<new id>.manifest`. Returns the new id (16 hex digits,
// as the files are named).
std::string write_edited_release(const std::filesystem::path& content, const std::string& id, const KeyPair& key,
                                 const std::function<void(patcher::patch::Manifest&)>& edit);

// The manifest of `id` with `hidden_zeros` zero bytes in a second frame
// after its body, announced at `announced` bytes (0: the real body's size),
// signed by `key`, written beside it as `<id>-bomb.manifest`; returns that
// name without ".manifest".
std::string write_bomb_release(const std::filesystem::path& content, const std::string& id, const KeyPair& key,
                               std::uint64_t hidden_zeros, std::uint32_t announced = 0);

// Seeds for the manifest fuzz target, by file name: each hostile case as a
// bare MessagePack body and as an unsigned manifest file, and a small bomb.
std::vector<std::pair<std::string, Bytes>> hostile_fuzz_seeds();

// The manifest of `content/manifests/<id>.manifest`.
patcher::patch::Manifest read_release_manifest(const std::filesystem::path& content, const std::string& id);

}  // namespace manifest_writer
