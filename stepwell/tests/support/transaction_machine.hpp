#pragma once
// One test "machine" for the migration transaction: files in memory, the
// registry in a world folder, no installed processes and the player's own
// account. Mutating registry calls share the file system's numbering, so a
// crash can be placed at any change of either.
#include "stepwell/engine/context_file.hpp"
#include "stepwell/engine/registration.hpp"
#include "stepwell/windows/file_registry.hpp"
#include "stepwell/windows/platform.hpp"
#include "stepwell/windows/registry.hpp"
#include "stepwell/windows/sid.hpp"
#include "installation.hpp"
#include "memory_files.hpp"
#include "world.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace stepwell::testing {

namespace sw = stepwell::windows;

// Forwards to the file-backed registry (durable per call); its changes take
// their number from the file system's counter.
class CrashingRegistry final : public sw::RegistryApi {
 public:
  CrashingRegistry(sw::RegistryApi& inner, MemoryFiles& counter) : inner_(inner), counter_(counter) {}
  sw::Status open_key(sw::RegKey p, std::string_view n, std::uint32_t o, std::uint32_t a, sw::RegKey& out) override {
    return inner_.open_key(p, n, o, a, out);
  }
  sw::Status create_key(sw::RegKey p, std::string_view n, std::uint32_t a, sw::RegKey& out, std::uint32_t& d) override {
    step("create_key", n);
    return inner_.create_key(p, n, a, out, d);
  }
  sw::Status query_value(sw::RegKey k, std::string_view n, std::uint32_t& t, std::vector<std::uint8_t>* d,
                         std::uint32_t& s) override {
    return inner_.query_value(k, n, t, d, s);
  }
  sw::Status query_subkey_count(sw::RegKey k, std::uint32_t& s) override { return inner_.query_subkey_count(k, s); }
  sw::Status enum_value(sw::RegKey k, std::uint32_t i, std::string& n) override { return inner_.enum_value(k, i, n); }
  sw::Status set_value(sw::RegKey k, std::string_view n, std::uint32_t t, const std::vector<std::uint8_t>& d) override {
    step("set_value", n);
    return inner_.set_value(k, n, t, d);
  }
  sw::Status delete_value(sw::RegKey k, std::string_view n) override {
    step("delete_value", n);
    return inner_.delete_value(k, n);
  }
  sw::Status delete_key(sw::RegKey p, std::string_view n, std::uint32_t a) override {
    step("delete_key", n);
    return inner_.delete_key(p, n, a);
  }
  sw::Status flush_key(sw::RegKey k) override { return inner_.flush_key(k); }
  void close_key(sw::RegKey k) override { inner_.close_key(k); }

 private:
  void step(std::string_view op, std::string_view name) {
    if (counter_.mutating(op, name)) throw Crash{};
  }
  sw::RegistryApi& inner_;
  MemoryFiles& counter_;
};

class NoProcesses final : public sw::ProcessApi {
 public:
  // Runs at every look at the process list: stands for what a process does
  // while the helper stops it.
  std::function<void()> on_snapshot;
  sw::Win<sw::ProcessSnapshot> snapshot() override {
    if (on_snapshot) on_snapshot();
    return sw::ProcessSnapshot{};
  }
  sw::Win<std::unique_ptr<sw::OpenedProcess>> open(std::uint32_t, bool) override { return sw::win_error(sw::kInvalidParameter); }
};

// The player's own account, elevated or not.
class PlayerAccounts final : public sw::Accounts {
 public:
  bool elevated = false;
  sw::Win<bool> is_elevated() override { return elevated; }
  sw::Win<sw::Sid> own_user() override { return *sw::parse_sid(stepwell::testing::kPlayerSid); }
  sw::Win<std::string> own_temp_path() override { return sw::win_error(sw::kAccessDenied); }
  sw::Win<std::optional<sw::ShellSession>> shell_session() override { return std::nullopt; }
};

// One "machine": files in memory, the registry in a world folder.
struct Machine {
  stepwell::testing::World world;
  MemoryFiles files;
  NoProcesses processes;
  PlayerAccounts accounts;
  sw::Environment environment;
  InstallerContext context;

  Machine() {
    context.sid = stepwell::testing::kPlayerSid;
    context.directory = kDir;
    files.add_directory("C:\\Games");
    files.add_directory(kDir);
    for (auto f : {"Orvalinde Launcher.exe", "Duskline.exe", "ffmpeg.dll"})
      files.add_file(std::string(kDir) + "\\" + f, std::string("old ") + f);
    files.add_directory(std::string(kDir) + "\\locales");
    files.add_file(std::string(kDir) + "\\locales\\en.pak", "en");
    files.add_file(std::string(kDir) + "\\screenshot.png", "mine");
    sw::FileRegistry reg(world.root() / "registry", false);
    auto key = sw::registry::open_key(reg, RegistryScope::user, context.sid, kRegistrationKeys[0], true, true);
    EXPECT_TRUE(key && *key);
    EXPECT_EQ(reg.set_value((*key)->get(), "", 1, {'o', 0, 'l', 0, 'd', 0, 0, 0}), sw::kSuccess);
  }
  // Runs one engine call on a fresh registry object (handles do not survive a crash).
  template <class F>
  auto run(F f) {
    sw::FileRegistry inner(world.root() / "registry", false);
    CrashingRegistry reg(inner, files);
    sw::Platform p{files, reg, accounts, processes, environment};
    return f(p);
  }
  // The player's two registration keys as saved; empty parent keys an installer made stay, as they may.
  std::vector<RegistrySnapshot> registry() {
    sw::FileRegistry reg(world.root() / "registry", false);
    return *snapshot_registration(reg, RegistryScope::user, kPlayerSid);
  }
  // The files, an empty recovery folder left out: every later action takes
  // it for no journal.
  MemoryFiles::Tree tree() {
    auto t = files.tree();
    const std::string folder = "C:\\GAMES\\LAUNCHER\\.ORVALINDE-MIGRATION";
    if (t.contains(folder) && files.list_directory(folder)->empty()) t.erase(folder);
    return t;
  }
  void installer_changes() {
    files.add_file(std::string(kDir) + "\\Orvalinde Launcher.exe", "new launcher");
    files.add_file(std::string(kDir) + "\\uninstall.exe", "new uninstaller");
    sw::FileRegistry reg(world.root() / "registry", false);
    auto key = sw::registry::open_key(reg, RegistryScope::user, context.sid, kRegistrationKeys[1], true, true);
    EXPECT_TRUE(key && *key);
    EXPECT_EQ(reg.set_value((*key)->get(), "DisplayName", 1, {'n', 0, 0, 0}), sw::kSuccess);
  }
};

}  // namespace stepwell::testing
