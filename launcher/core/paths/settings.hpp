#pragma once
// The launcher settings file, OrvalindeLauncherSettings.json: its defaults,
// how it is read (an unreadable or damaged file is skipped for the next
// candidate, and at last the defaults serve) and how a partial object from
// the web interface is merged into it and written back.
//
// SettingsStore serialises merges within the process: each merge reads,
// changes and writes the whole file under one lock, so two merges never lose
// each other's keys. The file is replaced through a sibling that is flushed
// and renamed, so a failed write leaves the previous file whole.

#include <expected>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/core/environment.hpp"

namespace launcher::paths {

// Keys in ascending byte order (the map nlohmann::json uses by default).
nlohmann::json default_settings();

// Parses one settings file's bytes: one JSON value, white space around it
// allowed; a byte-order mark, invalid UTF-8 or trailing text make it invalid.
std::optional<nlohmann::json> parse_settings_text(std::string_view bytes);

// Two-space indented, keys in byte order, no final line break.
std::string serialize_settings(const nlohmann::json& settings);

class SettingsStore {
 public:
  explicit SettingsStore(const Environment& environment) : environment_(environment) {}
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Never fails: the first candidate file that parses over the defaults.
  nlohmann::json read() const;

  // Merges the members of `partial` (when it is an object) and writes the
  // file to the data folder; returns the settings as written, or the
  // file-system error's message.
  std::expected<nlohmann::json, std::string> merge(const nlohmann::json& partial);

  const Environment& environment() const { return environment_; }

 private:
  const Environment& environment_;
  std::mutex merge_lock_;
};

// Replaces `path` with `bytes`: a new sibling is written, flushed and renamed
// over it. Returns the operating system's message on failure; the sibling is
// removed then.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace launcher::paths
