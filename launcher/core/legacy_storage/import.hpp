#pragma once
// The one-time import from the previous launcher: its auto-login choice and
// interface language into the settings file (until legacyLauncherPrefsMigrated
// is set), and the sign-in marker that keeps its OAuth token from being
// offered twice. Both report to a verification run.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/core/desktop_log/desktop_log.hpp"
#include "launcher/core/environment.hpp"
#include "launcher/core/migration/verification.hpp"
#include "launcher/core/paths/settings.hpp"

namespace launcher::legacy_storage {

// The 30 bytes written as the sign-in marker.
inline constexpr std::string_view kMarkerContent = R"({"version":1,"completed":true})";

std::expected<void, std::string> migrate_preferences(paths::SettingsStore& settings);

// <local app data>/ProjectOrvalinde/Config/LauncherOAuthMigration.json.
std::filesystem::path oauth_marker_path(const Environment& environment);

enum class MarkerState { Absent, Valid };
std::expected<MarkerState, std::string> read_oauth_marker(const std::filesystem::path& path);
std::expected<void, std::string> write_oauth_marker(const std::filesystem::path& path);

// The commands. get_legacy_oauth_migration answers {"kind":"completed"} or
// {"kind":"pending","token":<text or null>}.
std::expected<nlohmann::json, std::string> get_legacy_oauth_migration(const Environment& environment);
std::expected<nlohmann::json, std::string> complete_legacy_oauth_migration(const Environment& environment,
                                                                           migration::Verification& verification);

// The set-up step: import the preferences and report the outcome. Fails only
// when the report itself fails (with its code).
std::expected<void, std::string> run_preference_import(paths::SettingsStore& settings,
                                                       const desktop_log::DesktopLog& log,
                                                       migration::Verification& verification);

}  // namespace launcher::legacy_storage
