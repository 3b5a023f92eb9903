#pragma once
// The verification run's two commands from the web interface. Each answers
// with its JSON value or rejects with an error code; the command bridge only
// decodes the arguments and registers them.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/core/migration/verification.hpp"

namespace launcher::migration {

enum class RegistryStatus { Authenticated, SignedOut };

std::expected<nlohmann::json, std::string> migration_failed(Verification& verification);

// Only the window labelled "main" may confirm; the status itself is not used.
std::expected<nlohmann::json, std::string> confirm_migration_authentication(Verification& verification,
                                                                            std::string_view window_label,
                                                                            RegistryStatus status);

}  // namespace launcher::migration
