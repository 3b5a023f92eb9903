#pragma once
// The manifest public key is configuration, not code: it is read from a DER
// file (PKCS#1 RSAPublicKey) named by a setting. The setting's default is
// the key file kept beside this source in the repository.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch {

struct ManifestKeySettings {
  std::filesystem::path public_key_file;
};

// The repository's default key file.
std::filesystem::path default_manifest_public_key_file();
ManifestKeySettings default_manifest_key_settings();

// Reads and checks the key; the bytes go to readers as their public key.
PatcherResult<std::vector<std::uint8_t>> load_manifest_public_key(const std::filesystem::path& der_file);

}  // namespace patcher::patch
