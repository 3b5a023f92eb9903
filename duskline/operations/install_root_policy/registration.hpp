#pragma once
// Listing an install root in the installs file ("OrvalindeInstalls.json" at
// the data root). The caller holds the agent's installs-file lock across the
// call, so two installs never drop each other's root. An installs file that
// exists but cannot be read fails the registration with its read error and
// stays as it is: a list saved without its roots would forget every install
// it records.
//
// Both run on the calling thread (a blocking-pool thread).

#include <filesystem>
#include <string_view>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/install_root_policy/policy.hpp"
#include "duskline/state/installs_file.hpp"

namespace duskline::operations::install_root_policy {

// The root checked once more (the policy, then its place in a launcher
// folder), appended when no entry equals it byte for byte; the list is saved
// either way.
errors::AgentResult<void> register_install_root(const PolicyContext& ctx, const state::InstallsAccess& access,
                                                const std::filesystem::path& data_root, std::string_view root);

// A product moved from `old_root` to `new_root`: the old text validated, the
// new one checked as above, every entry equal to either removed and the new
// root put first; the old root's folder and marker are not touched.
errors::AgentResult<void> relink_install_root(const PolicyContext& ctx, const state::InstallsAccess& access,
                                              const std::filesystem::path& data_root, std::string_view old_root,
                                              std::string_view new_root);

}  // namespace duskline::operations::install_root_policy
