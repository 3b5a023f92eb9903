#pragma once
// Finding and reading the previous launcher's profile. Its live folder is
// never opened as a database: its LOCK is taken exclusively (a running
// previous launcher makes the read fail cleanly), its files are copied into an
// owner-only snapshot folder in the configuration folder, the copy is read and
// removed again. The token read here exists only in the returned value.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/core/environment.hpp"
#include "launcher/core/legacy_storage/web_storage.hpp"

namespace launcher::legacy_storage {

inline constexpr std::string_view kSnapshotPrefix = "_legacy-local-storage-";

// The six candidate folders, primary first.
std::vector<std::filesystem::path> profile_candidates(const Environment& environment);

// The profile folder, absent, or "legacy_storage_unreadable_profile",
// "legacy_storage_invalid_profile", "legacy_storage_ambiguous_profile".
std::expected<std::optional<std::filesystem::path>, std::string> locate_profile(const Environment& environment);

// Copies the profile's files (not LOCK, not folders or links) into a new
// snapshot folder in `config_dir`, holding LOCK exclusively meanwhile. Stale
// snapshot folders of an earlier interrupted read are removed first.
std::expected<std::filesystem::path, std::string> take_snapshot(const std::filesystem::path& profile,
                                                                const std::filesystem::path& config_dir);

// Absent when no previous launcher left a profile; the snapshot folder is gone
// afterwards whatever the outcome.
std::expected<std::optional<LegacyProfileValues>, std::string> read_legacy_profile(const Environment& environment);

// A new version-4 UUID, lower-case hyphenated.
std::string new_uuid();

}  // namespace launcher::legacy_storage
