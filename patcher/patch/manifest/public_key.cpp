/*
 * Supplies the RSA public key for manifest signatures as DER bytes, from a configured file or from
 * the compiled-in copy. Only the file path is parsed and checked before it is returned, with every
 * failure carrying the file's name.
 */
#include "patcher/patch/manifest/public_key.hpp"

#include "patcher/patch/manifest/file_io.hpp"
#include "patcher/patch/manifest/signature.hpp"

namespace patcher::patch {

PatcherResult<std::vector<std::uint8_t>> load_manifest_public_key(const std::filesystem::path& der_file) {
  const std::string context = "reading manifest public key " + der_file.string();
  auto bytes = manifest_reader::read_file_bytes(der_file);
  if (!bytes) return std::unexpected(PatcherError::with_context(context, std::move(bytes.error())));
  std::vector<std::uint8_t> key(**bytes);
  // Checked here so that a wrong file fails with its path, not later as a failed signature.
  if (!manifest_reader::is_usable_public_key(key)) {
    return std::unexpected(
        PatcherError::with_context(context, PatcherError::invalid_data("Failed to parse manifest public key")));
  }
  return key;
}

PatcherResult<std::vector<std::uint8_t>> load_manifest_public_key(const ManifestKeySettings& settings) {
  if (settings.public_key_file) return load_manifest_public_key(*settings.public_key_file);
  const auto key = default_manifest_public_key();
  return std::vector<std::uint8_t>(key.begin(), key.end());
}

}  // namespace patcher::patch
