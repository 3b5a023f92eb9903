/*
 * Saves, restores and removes registry keys for one scope and account. snapshot_registration turns
 * the keys into plain records for the journal, and restore_registration makes the keys match such
 * records again. remove_legacy_registration deletes two older keys when they belong to the given
 * directory. Both functions that change the registry first read the keys concerned, so an
 * unreadable one stops them before the first change. A later failure can leave part of the work
 * done, and the same call can then be repeated.
 */
#include "stepwell/engine/registration.hpp"

#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/registry.hpp"
#include "stepwell/windows/text.hpp"

#include <set>

namespace stepwell {

namespace {

namespace reg = windows::registry;

// The InstallLocation value under this key decides whether either legacy key is removed.
constexpr std::string_view kLegacyApp = "Software\\3b8e27c4-90d1-5f26-a7c3-61d0e4b95a28";
constexpr std::string_view kLegacyUninstall =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\3b8e27c4-90d1-5f26-a7c3-61d0e4b95a28";

std::unexpected<std::string> failed(std::string_view operation, windows::Status status) {
  return std::unexpected("Registry " + std::string(operation) + " failed (Windows error " + std::to_string(status) + ").");
}

// The data is copied byte for byte, null characters included, so restore_registration can write
// back exactly what was read.
RegistryValue to_saved(const reg::RegistryValue& v) { return {v.name, v.kind, std::string(v.data.begin(), v.data.end())}; }

// Opens a key for reading and reads every value (no subkeys allowed).
std::expected<void, std::string> inspect(windows::RegistryApi& api, RegistryScope scope, std::string_view sid,
                                         std::string_view path) {
  auto key = reg::open_key(api, scope, sid, path, false, false);
  if (!key) return std::unexpected(key.error());
  // A missing key passes. The values themselves are dropped; only whether they can be read
  // matters.
  if (*key) {
    auto values = reg::enumerate_values(**key);
    if (!values) return std::unexpected(values.error());
  }
  return {};
}

}  // namespace

std::expected<std::vector<RegistrySnapshot>, std::string> snapshot_registration(windows::RegistryApi& api,
                                                                               RegistryScope scope, std::string_view sid) {
  std::vector<RegistrySnapshot> out;
  for (auto path : kRegistrationKeys) {
    auto key = reg::open_key(api, scope, sid, path, false, false);
    if (!key) return std::unexpected(key.error());
    // A missing key stays at exists = false, which differs from an existing key without values:
    // restoring deletes the first and empties the second.
    RegistrySnapshot s{std::string(path), false, {}};
    if (*key) {
      auto values = reg::enumerate_values(**key);
      if (!values) return std::unexpected(values.error());
      s.exists = true;
      for (const auto& v : *values) s.values.push_back(to_saved(v));
    }
    out.push_back(std::move(s));
  }
  // restore_registration applies the same check, so a snapshot it would refuse fails here, before
  // begin has written a journal.
  if (auto ok = validate_registration_snapshot(out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, std::string> restore_registration(windows::RegistryApi& api, RegistryScope scope, std::string_view sid,
                                                      const std::vector<RegistrySnapshot>& snapshots) {
  if (auto ok = validate_registration_snapshot(snapshots); !ok) return ok;
  // The current state must be one we can read fully before anything changes.
  if (auto current = snapshot_registration(api, scope, sid); !current) return std::unexpected(current.error());
  for (const auto& s : snapshots) {
    if (!s.exists) {
      if (auto ok = reg::delete_key(api, scope, sid, s.key); !ok) return ok;
      continue;
    }
    auto key = reg::open_key(api, scope, sid, s.key, true, true);
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected("Cannot create launcher registration.");
    auto current = reg::enumerate_values(**key);
    if (!current) return std::unexpected(current.error());
    // Registry value names ignore case, so a saved "Version" and a current "version" are the same
    // value and must not be treated as an extra one.
    std::set<std::string> kept;
    for (const auto& v : s.values) kept.insert(windows::full_lower(v.name));
    for (const auto& v : *current) {
      if (kept.contains(windows::full_lower(v.name))) continue;
      if (auto st = api.delete_value((*key)->get(), v.name); st != windows::kSuccess) return failed("value removal", st);
    }
    for (const auto& v : s.values) {
      // Windows takes value names as null-terminated strings, so such a name would be cut short
      // and written as a different value.
      if (v.name.find('\0') != std::string::npos) return std::unexpected("A registry name contains a null character.");
      std::vector<std::uint8_t> data(v.data.begin(), v.data.end());
      if (auto st = api.set_value((*key)->get(), v.name, v.kind, data); st != windows::kSuccess)
        return failed("value restore", st);
    }
    // undo marks the journal rolled back and deletes the backups after this returns, so the
    // restored values should reach the disk first.
    if (auto st = api.flush_key((*key)->get()); st != windows::kSuccess) return failed("restore flush", st);
  }
  return {};
}

std::expected<void, std::string> remove_legacy_registration(windows::RegistryApi& api, RegistryScope scope,
                                                            std::string_view sid, std::string_view directory) {
  auto location = reg::read_string(api, scope, sid, kLegacyApp, "InstallLocation");
  if (!location) return std::unexpected(location.error());
  if (!*location || (*location)->empty()) return {};
  auto recorded = windows::validate_installation_path(**location);
  if (!recorded) return std::unexpected(recorded.error());
  auto own = windows::validate_installation_path(directory);
  if (!own) return std::unexpected(own.error());
  // Both paths went through the same validation before the comparison. Legacy keys that record
  // another directory belong to a different installation and stay.
  if (!windows::paths_equal(*recorded, *own)) return {};
  // Both keys are read before either is deleted, so a problem with the second does not leave the
  // first already gone.
  for (auto path : {kLegacyUninstall, kLegacyApp})
    if (auto ok = inspect(api, scope, sid, path); !ok) return ok;
  // kLegacyApp goes last because it holds InstallLocation. If a run stops after the first
  // deletion, the next one still finds the location and finishes; in the opposite order it would
  // return early and leave kLegacyUninstall behind.
  for (auto path : {kLegacyUninstall, kLegacyApp})
    if (auto ok = reg::delete_key(api, scope, sid, path); !ok) return ok;
  return {};
}

}  // namespace stepwell
