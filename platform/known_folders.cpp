#include "platform/known_folders.hpp"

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
  for (auto part : c.suffix) p /= std::filesystem::path(part);
  return p;
}

std::filesystem::path first_of(const EnvLookup& env, std::initializer_list<Candidate> candidates,
                               std::string_view last_resort) {
  for (const auto& c : candidates) {
    if (auto p = usable(env, c)) return *p;
  }
  return std::filesystem::path(last_resort);
}

}  // namespace

std::filesystem::path known_folder(KnownFolder folder, const EnvLookup& env) {
  switch (folder) {
    case KnownFolder::ProgramData:
      return first_of(env, {{"ProgramData", {}}, {"XDG_DATA_HOME", {}}, {"HOME", {".local", "share"}}}, "/var/lib");
    case KnownFolder::LocalAppData:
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
  return std::filesystem::path("/tmp");
}

}  // namespace platform
