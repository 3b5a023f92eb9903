#pragma once
// A world folder for tests: drive C: in a temporary folder, accounts.json,
// an empty registry; removed when the object ends.

#include "stepwell/windows/file_registry.hpp"
#include "stepwell/windows/posix_file_system.hpp"

#include <filesystem>
#include <string>

namespace stepwell::testing {

inline constexpr const char* kPlayerSid = "S-1-5-21-1-2-3-1001";

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path c() const { return root_ / "c"; }
  // Host path of a Windows path on C: ("C:\a\b" -> <root>/c/a/b).
  std::filesystem::path host(std::string_view windows_path) const;
  void write_accounts(const std::string& json) const;
  void write_file(std::string_view windows_path, std::string_view bytes = "x") const;
  windows::Drives drives() const;

 private:
  std::filesystem::path root_;
};

std::string read_host_file(const std::filesystem::path& path);

}  // namespace stepwell::testing
