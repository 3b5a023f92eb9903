/*
 * Turns environment variables into folder paths. known_folder gives an ordered candidate list for
 * a kind of folder, first_of walks it and usable checks and builds one candidate, so list order is
 * order of preference. xdg_user_folders works apart from that chain: it takes what the environment
 * answers, then scans user-dirs.dirs for the names still missing. No state is kept between calls,
 * and neither route checks that a folder exists.
 */
#include "platform/known_folders.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/process_text.hpp"

namespace platform {
namespace {

// One candidate: a variable, optionally with folders appended to its value.
struct Candidate {
  std::string_view variable;
  std::vector<std::string_view> suffix;
};

std::optional<std::filesystem::path> usable(const EnvLookup& env, const Candidate& c) {
  auto value = env(c.variable);
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  // The absolute check has already run on the bare variable value. Suffix parts have to stay
  // relative, because /= with an absolute path replaces what was there instead of extending it.
  for (auto part : c.suffix) p /= std::filesystem::path(part);
  return p;
}

std::filesystem::path first_of(const EnvLookup& env, std::initializer_list<Candidate> candidates,
                               std::string_view last_resort) {
  for (const auto& c : candidates) {
    if (auto p = usable(env, c)) return *p;
  }
  // Returned unchecked, so a last resort has to be an absolute path itself.
  return std::filesystem::path(last_resort);
}

}  // namespace

std::filesystem::path known_folder(KnownFolder folder, const EnvLookup& env) {
  switch (folder) {
    case KnownFolder::ProgramData:
      return first_of(env, {{"ProgramData", {}}, {"XDG_DATA_HOME", {}}, {"HOME", {".local", "share"}}}, "/var/lib");
    case KnownFolder::LocalAppData:
      // With just HOME=/home/u set, this gives /home/u/.local/state.
      return first_of(env,
                      {{"LOCALAPPDATA", {}}, {"XDG_STATE_HOME", {}}, {"HOME", {".local", "state"}},
                       {"TEMP", {}}, {"TMPDIR", {}}},
                      "/tmp");
    case KnownFolder::RoamingAppData:
      return first_of(env, {{"APPDATA", {}}, {"XDG_CONFIG_HOME", {}}, {"HOME", {".config"}}, {"TEMP", {}}, {"TMPDIR", {}}},
                      "/tmp");
    case KnownFolder::Temp:
      return first_of(env, {{"TEMP", {}}, {"TMPDIR", {}}}, "/tmp");
  }
  // Reached just for a value outside the enumerators, since the cases above all return.
  return std::filesystem::path("/tmp");
}

std::vector<std::string> xdg_user_folders(const EnvLookup& env) {
  static constexpr std::array<std::string_view, 7> kNames{"DESKTOP",  "DOCUMENTS", "DOWNLOAD",   "MUSIC",
                                                          "PICTURES", "VIDEOS",    "PUBLICSHARE"};
  auto usable_value = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  std::vector<std::string> out;
  std::vector<std::string> missing;
  for (auto name : kNames) {
    std::string variable = "XDG_" + std::string(name) + "_DIR";
    if (auto v = usable_value(variable)) {
      out.push_back(std::move(*v));
    } else {
      missing.push_back(std::move(variable));
    }
  }
  if (missing.empty()) return out;
  const auto home = usable_value("HOME");
  std::filesystem::path file;
  // A usable XDG_CONFIG_HOME decides alone: HOME/.config is not tried when the file is absent
  // there.
  if (auto config = usable_value("XDG_CONFIG_HOME")) {
    file = std::filesystem::path(*config) / "user-dirs.dirs";
  } else if (home) {
    file = std::filesystem::path(*home) / ".config" / "user-dirs.dirs";
  } else {
    return out;
  }
  // Lines of XDG_NAME_DIR="$HOME/Folder" or "/absolute/folder".
  std::ifstream in(file);
  std::string line;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  // A file that could not be opened fails the first getline, so the result is then what the
  // environment gave.
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    const std::string variable(trim(std::string_view(line).substr(0, eq)));
    // Lines for names the environment already answered are passed over, so a variable wins over
    // the file.
    if (std::find(missing.begin(), missing.end(), variable) == missing.end()) continue;
    std::string value(trim(std::string_view(line).substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      if (!home) continue;
      // Five is the length of "$HOME": with HOME=/home/u, "$HOME/Music" becomes "/home/u/Music".
      value = *home + value.substr(5);
    }
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace platform
