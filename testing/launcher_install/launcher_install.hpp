#pragma once
// A launcher install folder for tests: the services driver under the name
// "orvalinde launcher" (hard link, or a copy across file systems), a
// "duskline" link to the agent program of the test's choice, launcher.config.json,
// and an environment whose folders (runtime, data) all lie in a temporary folder.
// DriverProcess runs the installed driver with pipes on its standard input
// and output.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testing/support/temp_dir.hpp"

namespace testing_support {

class LauncherInstall {
 public:
  // `agent`: the program installed as duskline; `config`: launcher.config.json's text, if any.
  LauncherInstall(const std::filesystem::path& agent, const std::optional<std::string>& config = std::nullopt);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path launcher() const { return folder_ / "orvalinde launcher"; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // Variables the driver runs with (added to this process's environment).
  std::map<std::string, std::string> environment;

 private:
  TempDir root_{"orv-launcher-install"};
  std::filesystem::path folder_;
  std::filesystem::path runtime_dir_;
};

class DriverProcess {
 public:
  DriverProcess(const LauncherInstall& install, const std::vector<std::string>& args = {});
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  void send(const std::string& line);
  // The next output line, or nothing when none came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void close_input();
  // The exit status, waiting at most `limit`; -1 when it has not ended.
  int wait(std::chrono::milliseconds limit);
  void kill_hard();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// The source tree's path of a file in testing/.
std::filesystem::path testing_file(const std::string& relative);

}  // namespace testing_support
