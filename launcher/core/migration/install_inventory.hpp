#pragma once
// The agent's installs file as a verification run checks it: absent passes;
// otherwise one JSON array of strings, each an absolute path that is not blank.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "launcher/core/environment.hpp"
#include "launcher/core/migration/verification.hpp"
#include "platform/paths/path_text.hpp"

namespace launcher::migration {

// <ProgramData>/ProjectOrvalinde/OrvalindeInstalls.json (the agent's data root).
std::filesystem::path install_inventory_path(const Environment& environment);

// Success, "migration_install_inventory_unreadable" or "migration_install_inventory_invalid".
std::expected<void, std::string> read_install_inventory(const std::filesystem::path& path,
                                                        platform::paths::Flavour flavour);

// The agent's health route answered with a 2xx status within the limit.
using HealthProbe = std::function<bool()>;

// Run after the agent has started, only in a verification run: a healthy
// agent with a sound installs file passes `Services`; anything else fails the
// run. The reports' own outcome is dropped, as the start-up goes on either way.
void run_services_check(Verification& verification, const HealthProbe& probe,
                        const std::filesystem::path& inventory_path, platform::paths::Flavour flavour);

}  // namespace launcher::migration
