#pragma once
// Whether setup needs administrator rights for an installation, and the
// checks of the original user (launch validation, recovery account,
// migration verification folder).

#include "stepwell/engine/context_file.hpp"
#include "stepwell/windows/platform.hpp"

#include <expected>
#include <optional>
#include <string>

namespace stepwell::access {

using windows::Platform;


std::expected<bool, std::string> installation_requires_elevation(Platform& p, std::string_view directory,
                                                                  bool machine_scope, bool uninstall);

struct OriginalUser {
  std::string sid;
  std::string temp;
};

std::expected<OriginalUser, std::string> original_user_environment(Platform& p,
                                                                  const std::optional<std::string>& expected_sid,
                                                                  const std::optional<std::string>& expected_temp);
std::expected<void, std::string> validate_launch(Platform& p, const InstallerContext& context);
std::expected<void, std::string> check_recovery_account(Platform& p, std::string_view sid);
std::expected<void, std::string> prepare_verification(Platform& p, const InstallerContext& context,
                                                      std::string_view nonce);

// The descriptor text of the verification folder for an account.
std::string verification_security(std::string_view sid);

}  // namespace stepwell::access
