#pragma once
// Accounts as the helper sees them: its own token (user, elevation,
// temporary path) and the desktop shell's owner with that user's
// environment block. Plus the account primitives built on them.

#include "stepwell/windows/sid.hpp"
#include "stepwell/windows/status.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stepwell::windows {

struct ShellSession {
  Sid user;                              // the shell process's token user
  std::vector<std::string> environment;  // "NAME=value" entries of the user's block
};

class Accounts {
 public:
  Accounts() = default;
  virtual ~Accounts() = default;
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  virtual Win<bool> is_elevated() = 0;
  virtual Win<Sid> own_user() = 0;
  virtual Win<std::string> own_temp_path() = 0;
  // None when the desktop has no shell window.
  virtual Win<std::optional<ShellSession>> shell_session() = 0;
};

// Accounts from a world's `accounts.json`:
//   {"user": "S-1-5-21-1-2-3-1001", "elevated": false,
//    "temp": "C:\\Users\\player\\AppData\\Local\\Temp\\",
//    "shell": {"user": "S-1-...", "environment": ["TMP=C:\\..."]}}
std::expected<std::unique_ptr<Accounts>, std::string> load_accounts(const std::filesystem::path& world);

// The account primitives of the helper; failures in the step form.
std::expected<bool, std::string> is_elevated(Accounts& accounts);
std::expected<std::string, std::string> sid_to_string(const Sid& sid);
std::expected<std::string, std::string> own_user_sid(Accounts& accounts);

}  // namespace stepwell::windows
