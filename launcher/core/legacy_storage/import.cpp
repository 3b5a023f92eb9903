/*
 * Carries preferences and the sign-in state over from the stored values that read_legacy_profile
 * returns. The preference path runs from run_preference_import through migrate_preferences: it
 * checks the settings file for the done flag, reads the profile and merges one patch. The sign-in
 * path is a pair of calls: get_legacy_oauth_migration hands out the token while no marker exists,
 * and complete_legacy_oauth_migration writes the marker that ends this. The settings flag and the
 * marker file are independent, so either path can finish without the other. A damaged settings
 * file or marker is reported as an error and not replaced.
 */
#include "launcher/core/legacy_storage/import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "launcher/core/legacy_storage/profile.hpp"
#include "launcher/core/paths/launcher_paths.hpp"
#include "platform/process_text.hpp"

namespace launcher::legacy_storage {
namespace {

namespace fs = std::filesystem;

// The whole file; nullopt for a missing one; an error for any other failure
// and for text that is not UTF-8.
std::expected<std::optional<std::string>, int> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means a parent in the path is not a folder, so the file cannot exist and counts as
    // missing too.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(errno);
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; the same read is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before the close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!platform::is_valid_utf8(bytes)) return std::unexpected(EILSEQ);
  return std::optional<std::string>(std::move(bytes));
}

// Parses text holding exactly one JSON value; trailing content fails, and so does an empty file,
// which is therefore not the same as a missing one. The parser itself would skip a leading byte
// order mark, so that case is refused by hand first.
std::optional<nlohmann::json> parse_one_value(const std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The choice stored in one slot, or nullopt when the slot is missing, empty, not a JSON object or
// without a usable boolean. The presence of auto_login_v2 decides, not its type:
// {"auto_login_v2":"yes","auto_login":true} gives nullopt, because the older member is no longer
// looked at.
std::optional<bool> auto_login_of(const std::optional<std::string>& slot) {
  if (!slot || slot->empty()) return std::nullopt;
  auto value = nlohmann::json::parse(*slot, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const nlohmann::json* member = nullptr;
  if (value.contains("auto_login_v2")) {
    member = &value["auto_login_v2"];
  } else if (value.contains("auto_login")) {
    member = &value["auto_login"];
  }
  if (member && member->is_boolean()) return member->get<bool>();
  return std::nullopt;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// Accepts two lower-case letters, alone or followed by a hyphen and two or four letters of either
// case: "en", "en-US" (5 characters) and "zh-Hans" (7) pass, "EN", "en_US" and "eng" do not.
// Letters are compared as ASCII, so the locale has no influence.
bool is_language_code(std::string_view s) {
  if (s.size() < 2 || !is_lower(s[0]) || !is_lower(s[1])) return false;
  if (s.size() == 2) return true;
  if (s[2] != '-' || (s.size() != 5 && s.size() != 7)) return false;
  for (std::size_t i = 3; i < s.size(); ++i) {
    if (!is_letter(s[i])) return false;
  }
  return true;
}

// The marker must be an object with exactly these two members, version being the integer 1 and
// completed being true. An extra member, 1.0 or "completed":false makes it invalid.
bool is_valid_marker(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 2 || !value.contains("version") || !value.contains("completed")) {
    return false;
  }
  const auto& version = value["version"];
  const bool version_one = (version.is_number_integer() || version.is_number_unsigned()) && version.get<long long>() == 1;
  return version_one && value["completed"].is_boolean() && value["completed"].get<bool>();
}

}  // namespace

// Values already in the settings win: the old ones only fill in keys that are absent. Each failure
// returns before the done flag is stored, so a later call tries again.
std::expected<void, std::string> migrate_preferences(paths::SettingsStore& settings) {
  const auto& environment = settings.environment();
  auto text = read_text(paths::config_dir(environment) / paths::kSettingsFileName);
  if (!text) return std::unexpected(std::string("legacy_preferences_unreadable_settings"));
  nlohmann::json current = nlohmann::json::object();
  if (*text) {
    auto value = parse_one_value(**text);
    // Settings that cannot be parsed stop the import here, before anything is merged into them.
    if (!value || !value->is_object()) return std::unexpected(std::string("legacy_preferences_invalid_settings"));
    current = std::move(*value);
  }
  if (auto it = current.find("legacyLauncherPrefsMigrated"); it != current.end() && it->is_boolean() && it->get<bool>()) {
    return {};
  }
  auto profile = read_legacy_profile(environment);
  if (!profile) return std::unexpected(profile.error());
  // Without a profile the flag stays unset, so the next call looks for one again.
  if (!*profile) return {};
  const auto& values = **profile;
  // The second slot is asked only when the first yields no boolean; a stored false is an answer
  // and ends the search.
  auto auto_login = auto_login_of(values.launcher_settings);
  if (!auto_login) auto_login = auto_login_of(values.settings_launcher);
  // The flag travels in the same patch as the values, and is set even when the profile held
  // nothing usable, so that profile is not read again for preferences.
  nlohmann::json patch{{"legacyLauncherPrefsMigrated", true}};
  if (auto_login && !current.contains("autoLogin")) patch["autoLogin"] = *auto_login;
  if (values.language && is_language_code(*values.language) && !current.contains("launcherLanguage")) {
    patch["launcherLanguage"] = *values.language;
  }
  if (!settings.merge(patch)) return std::unexpected(std::string("legacy_preferences_write_failed"));
  return {};
}

fs::path oauth_marker_path(const Environment& environment) {
  return paths::local_app_data(environment) / paths::kDataFolderName / "Config" / "LauncherOAuthMigration.json";
}

// A missing marker is Absent, but one that is unreadable or has other content is an error.
// Treating it as Absent would offer the token again after a completed sign-in.
std::expected<MarkerState, std::string> read_oauth_marker(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::string("legacy_oauth_unreadable_marker"));
  if (!*text) return MarkerState::Absent;
  auto value = parse_one_value(**text);
  if (!value || !is_valid_marker(*value)) return std::unexpected(std::string("legacy_oauth_invalid_marker"));
  return MarkerState::Valid;
}

// Does nothing when a valid marker is present, so repeated calls succeed. Otherwise the content
// goes to a temporary file that is renamed into place, so a reader of the final path does not meet
// a half-written marker.
std::expected<void, std::string> write_oauth_marker(const fs::path& path) {
  auto state = read_oauth_marker(path);
  if (!state) return std::unexpected(state.error());
  if (*state == MarkerState::Valid) return {};
  if (!path.has_parent_path()) return std::unexpected(std::string("legacy_oauth_invalid_marker_path"));
  const auto folder = path.parent_path();
  const std::string failed = "legacy_oauth_marker_write_failed";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(failed);
  // The temporary file sits in the target folder because rename cannot cross file systems; the
  // fresh UUID keeps concurrent writers apart.
  const auto tmp = folder / (".oauth-migration-" + new_uuid() + ".tmp");
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed);
  // A short write counts as a failure.
  bool ok = ::write(fd, kMarkerContent.data(), kMarkerContent.size()) == static_cast<ssize_t>(kMarkerContent.size());
  // The flush comes before the rename, so the content is on its way to disk before the final name
  // points at it. The call stands left of && so that it, like the close below, runs even when an
  // earlier step failed.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    cleanup();
    return std::unexpected(failed);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    cleanup();
    // Another writer may have put its marker in place meanwhile; if a valid one is there now, the
    // goal is reached despite the failed rename.
    auto again = read_oauth_marker(path);
    if (!again) return std::unexpected(again.error());
    if (*again == MarkerState::Valid) return {};
    return std::unexpected(failed);
  }
  return {};
}

// The marker is checked first, so a completed migration neither locks nor copies the old profile.
// A missing profile, a missing token and an empty token all give "token": null with kind
// "pending".
std::expected<nlohmann::json, std::string> get_legacy_oauth_migration(const Environment& environment) {
  auto marker = read_oauth_marker(oauth_marker_path(environment));
  if (!marker) return std::unexpected(marker.error());
  if (*marker == MarkerState::Valid) return nlohmann::json{{"kind", "completed"}};
  auto profile = read_legacy_profile(environment);
  if (!profile) return std::unexpected(profile.error());
  nlohmann::json token = nullptr;
  if (*profile && (*profile)->oauth_token && !(*profile)->oauth_token->empty()) token = *(*profile)->oauth_token;
  return nlohmann::json{{"kind", "pending"}, {"token", std::move(token)}};
}

std::expected<nlohmann::json, std::string> complete_legacy_oauth_migration(const Environment& environment,
                                                                           migration::Verification& verification) {
  // The marker comes before the report, so the step is recorded as verified only once the marker
  // is in place. If the report fails, the marker stays, and a repeated call goes straight to
  // reporting.
  if (auto written = write_oauth_marker(oauth_marker_path(environment)); !written) {
    return std::unexpected(written.error());
  }
  if (auto r = verification.record_verified(migration::VerificationStep::OAuthMarker); !r) {
    return std::unexpected(r.error());
  }
  return nlohmann::json(nullptr);
}

std::expected<void, std::string> run_preference_import(paths::SettingsStore& settings,
                                                       const desktop_log::DesktopLog& log,
                                                       migration::Verification& verification) {
  // An import error is logged and recorded as a failure but not returned to the caller, who sees
  // only the result of the recording.
  auto imported = migrate_preferences(settings);
  if (imported) return verification.record_verified(migration::VerificationStep::Preferences);
  log.append("legacy-migration", "preference migration failed: " + imported.error());
  return verification.record_failure();
}

}  // namespace launcher::legacy_storage
