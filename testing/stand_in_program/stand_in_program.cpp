// stand_in_program: a small program that the tests start in place of a
// downloaded installer or a game, and that tells them how it was started.
//
//   - appends one JSON line {"argv": [...], "cwd": "..."} to the file that
//     STAND_IN_RECORD names (when set), before anything else;
//   - when STAND_IN_RECORD_ENV names variables (comma-separated), the record
//     also holds "env": {name: value, or null when unset};
//   - with --hold, keeps running while the file that STAND_IN_HOLD names
//     exists (checked every 10 ms);
//   - exits with the N of --exit=N (default 0).
// Its own bytes are what the tests serve as installers.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  int exit_code = 0;
  bool hold = false;
  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    record["argv"].push_back(arg);
    if (i == 0) continue;
    if (arg == "--hold") hold = true;
    if (arg.starts_with("--exit=")) exit_code = std::atoi(std::string(arg.substr(7)).c_str());
  }
  std::error_code ec;
  record["cwd"] = std::filesystem::current_path(ec).string();
  if (const char* names = std::getenv("STAND_IN_RECORD_ENV")) {
    record["env"] = nlohmann::json::object();
    std::string_view rest = names;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string name(rest.substr(0, comma));
      const char* value = std::getenv(name.c_str());
      record["env"][name] = value ? nlohmann::json(value) : nlohmann::json();
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  if (const char* path = std::getenv("STAND_IN_RECORD")) {
    std::ofstream out(path, std::ios::app);
    out << record.dump() << '\n';
  }
  if (hold) {
    if (const char* path = std::getenv("STAND_IN_HOLD")) {
      while (std::filesystem::exists(path, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return exit_code;
}
