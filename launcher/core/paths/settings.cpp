/*
 * Loads settings by laying a file's members over the defaults, and saves them by rewriting the
 * whole file. A merge runs read, overlay, path choice and replacement under one lock; read itself
 * takes no lock, which lets merge call it. The store holds the Environment by reference, so that
 * object must outlive it.
 */
#include "launcher/core/paths/settings.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "launcher/core/paths/launcher_paths.hpp"
#include "platform/process_text.hpp"

namespace launcher::paths {
namespace {

std::string os_message(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string random_suffix() {
  uuid_t id;
  uuid_generate_random(id);
  // A UUID's text has 36 characters, plus the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

nlohmann::json default_settings() {
  return nlohmann::json{{"autoLogin", true},
                        {"enableHardwareAcceleration", true},
                        {"hasCompletedFirstLaunch", false},
                        {"launcherLanguage", "en"},
                        {"legacyLauncherPrefsMigrated", false},
                        {"selectedProductId", nullptr},
                        {"selectedProductSlug", nullptr},
                        {"zoomScale", nullptr}};
}

std::optional<nlohmann::json> parse_settings_text(std::string_view bytes) {
  if (!platform::is_valid_utf8(bytes)) return std::nullopt;
  // The JSON reader would skip a byte-order mark; the file format does not.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string serialize_settings(const nlohmann::json& settings) {
  // Strings with invalid UTF-8 get replacement characters; the default handler would throw
  // instead.
  return settings.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json SettingsStore::read() const {
  // An empty or damaged file passes the search on to the next candidate, but valid JSON that is
  // not an object ends it and yields the defaults.
  for (const auto& candidate : data_dir_candidates(environment_)) {
    auto bytes = read_whole(candidate / "Config" / kSettingsFileName);
    if (!bytes) continue;
    auto value = parse_settings_text(*bytes);
    if (!value) continue;
    auto settings = default_settings();
    if (value->is_object()) {
      // The overlay is shallow: a nested object replaces the old one whole, null is stored as a
      // value, and unknown keys are kept.
      for (auto& [key, member] : value->items()) settings[key] = member;
    }
    // A parsed file without this key counts as a completed first launch. {"zoomScale":1.25} gives
    // that zoom, hasCompletedFirstLaunch true and the other defaults; with no usable file it stays
    // false.
    if (!value->is_object() || !value->contains("hasCompletedFirstLaunch")) settings["hasCompletedFirstLaunch"] = true;
    return settings;
  }
  return default_settings();
}

std::expected<nlohmann::json, std::string> SettingsStore::merge(const nlohmann::json& partial) {
  std::lock_guard lock(merge_lock_);
  auto current = read();
  if (partial.is_object()) {
    for (auto& [key, member] : partial.items()) current[key] = member;
  }
  // This may differ from the file just read: a damaged file in the first folder is skipped by
  // read() but still makes that folder the target.
  const auto path = settings_path(environment_);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  if (auto written = replace_file(path, serialize_settings(current)); !written) return std::unexpected(written.error());
  return current;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  // The random part gives each call its own sibling, and staying in the same folder keeps the
  // rename within one file system.
  tmp += "." + random_suffix() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_message(errno));
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size() && err == 0) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Flushed before the rename, so the final name does not point at data still waiting to be
  // written. The descriptor is closed in every case, and `err` keeps the first error.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_message(err));
  }
  return {};
}

}  // namespace launcher::paths
