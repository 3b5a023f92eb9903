#pragma once
// The manifest public key is configuration: a DER file (PKCS#1
// RSAPublicKey) named by a setting. Without one, the key the releases are
// signed with serves; its bytes are compiled into the program, so a built
// program works wherever it is copied.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch {

struct ManifestKeySettings {
  std::optional<std::filesystem::path> public_key_file;  // unset: the compiled-in key
};

// The compiled-in key (generated at build time from
// default_manifest_public_key.der beside this file).
std::span<const std::uint8_t> default_manifest_public_key();

// Reads and checks the key; the bytes go to readers as their public key.
PatcherResult<std::vector<std::uint8_t>> load_manifest_public_key(const std::filesystem::path& der_file);
// The key the settings name, or the compiled-in one.
PatcherResult<std::vector<std::uint8_t>> load_manifest_public_key(const ManifestKeySettings& settings);

}  // namespace patcher::patch
