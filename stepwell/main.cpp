// The helper's entry: builds the platform bundle from the world folder named
// by STEPWELL_WORLD, takes the raw command line from STEPWELL_COMMAND_LINE
// (else the process arguments), runs one action and writes its one line.

#include "stepwell/engine/entry.hpp"
#include "stepwell/windows/command_line.hpp"
#include "stepwell/windows/file_registry.hpp"
#include "stepwell/windows/posix_file_system.hpp"
#include "stepwell/windows/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <optional>
#include <string_view>

extern char** environ;

int main(int argc, char** argv) {
  using namespace stepwell::windows;
  // The process environment, read once: the helper's own STEPWELL_ settings
  // are taken out, the rest is the environment the actions see.
  std::map<std::string, std::string> own;
  Environment environment;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto& into = entry.starts_with("STEPWELL_") ? own : environment.variables;
    into.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  auto setting = [&](std::string_view name) -> const std::string* {
    auto it = own.find(std::string(name));
    return it == own.end() ? nullptr : &it->second;
  };

  const std::string* world_env = setting("STEPWELL_WORLD");
  if (!world_env || world_env->empty()) {
    std::fputs("STEPWELL_WORLD names no world folder.\n", stderr);
    return 1;
  }
  std::filesystem::path world = *world_env;
  auto drives = load_drives(world);
  if (!drives) {
    std::fprintf(stderr, "%s\n", drives.error().c_str());
    return 1;
  }
  auto accounts = load_accounts(world);
  if (!accounts) {
    std::fprintf(stderr, "%s\n", accounts.error().c_str());
    return 1;
  }
  bool elevated = (*accounts)->is_elevated().value_or(false);

  std::vector<std::u16string> command_line;
  if (const std::string* raw = setting("STEPWELL_COMMAND_LINE")) {
    command_line = split_command_line(raw_to_utf16(*raw));
  } else {
    for (int i = 0; i < argc; ++i) command_line.push_back(raw_to_utf16(argv[i]));
  }

  // STEPWELL_CRASH_AT=N (test tooling): the process ends at once before its
  // Nth changing file or registry call, as a power cut would; with
  // STEPWELL_CRASH_AT=N:torn the Nth call that writes a buffer writes half
  // of it first.
  std::optional<CrashPoint> crash;
  if (const std::string* at = setting("STEPWELL_CRASH_AT")) {
    char* end = nullptr;
    long call = std::strtol(at->c_str(), &end, 10);
    crash.emplace(call, std::string_view(end) == ":torn");
  }
  CrashPoint* crash_point = crash ? &*crash : nullptr;
  PosixFileSystem fs(PosixFileSystemOptions{*drives, elevated, {}, crash_point});
  FileRegistry registry(world / "registry", elevated, {}, crash_point);
  auto processes = make_proc_processes(*drives);
  Platform platform{fs, registry, **accounts, *processes, environment};
  auto result = stepwell::run(platform, command_line);
  if (!result.message.empty()) {
    std::string line = result.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return result.exit_code;
}
