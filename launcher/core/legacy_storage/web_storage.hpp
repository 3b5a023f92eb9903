#pragma once
// The previous launcher's web storage: a LevelDB database whose keys are
// "_" + origin + 0x00 + encoded name and whose values are encoded text (first
// byte 0x01: Latin-1; 0x00: UTF-16 little-endian). Four names of two origins
// are read; every other entry is skipped without being decoded.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::legacy_storage {

struct LegacyProfileValues {
  std::optional<std::string> launcher_settings;
  std::optional<std::string> settings_launcher;
  std::optional<std::string> language;
  std::optional<std::string> oauth_token;  // never logged, never stored
};

// Encoded text as UTF-8, or nullopt for an empty value, an unknown encoding
// byte or invalid UTF-16.
std::optional<std::string> decode_text(std::string_view encoded);

// Opens `copy` (a snapshot, never the live folder: the reader may write into
// it while it recovers its log) and walks every entry in key order.
// Errors: "legacy_storage_invalid_database", "legacy_storage_invalid_value".
std::expected<LegacyProfileValues, std::string> read_web_storage(const std::filesystem::path& copy);

}  // namespace launcher::legacy_storage
