#pragma once
// What the launcher's core reads of the world outside its files: the process
// environment (through an EnvLookup, so tests point every folder at a
// temporary one) and the folder of the running executable, read once at
// start. Passed by reference to every core operation; it holds no state that
// changes after construction.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/known_folders.hpp"

namespace launcher {

struct Environment {
  platform::EnvLookup env;
  // The folder of the running executable, or the operating system's message
  // when its path could not be read.
  std::expected<std::filesystem::path, std::string> launcher_directory;

  // The running process: its environment and the folder of /proc/self/exe.
  static Environment of_process();

  std::filesystem::path known_folder(platform::KnownFolder folder) const {
    return platform::known_folder(folder, env);
  }
};

// The folder that holds the executable at `exe_link` (/proc/self/exe).
std::expected<std::filesystem::path, std::string> executable_directory(const std::filesystem::path& exe_link);

}  // namespace launcher
