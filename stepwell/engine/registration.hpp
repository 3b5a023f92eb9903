#pragma once
// The launcher's registration as the journal saves it, put back on undo, and
// the previous generation's registration removed on commit.
#include "stepwell/engine/journal.hpp"
#include "stepwell/windows/registry_api.hpp"

#include <expected>
#include <string>
#include <vector>

namespace stepwell {

std::expected<std::vector<RegistrySnapshot>, std::string> snapshot_registration(windows::RegistryApi& api,
                                                                               RegistryScope scope, std::string_view sid);
std::expected<void, std::string> restore_registration(windows::RegistryApi& api, RegistryScope scope, std::string_view sid,
                                                      const std::vector<RegistrySnapshot>& snapshots);
std::expected<void, std::string> remove_legacy_registration(windows::RegistryApi& api, RegistryScope scope,
                                                            std::string_view sid, std::string_view directory);

}  // namespace stepwell
