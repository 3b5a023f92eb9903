/*
 * Declares the gathering of the context and the decisions it is built from. Registered locations
 * travel in InstallCandidates, first to pick a directory and then, with the program files roots,
 * to decide whether that directory belongs to the machine or the user.
 */
#pragma once
// The `context` action: deciding and gathering the installer context.

#include "stepwell/engine/arguments.hpp"
#include "stepwell/engine/context_file.hpp"
#include "stepwell/windows/platform.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace stepwell {

std::expected<InstallerContext, std::string> gather_installer_context(windows::Platform& p,
                                                                     const InstallerArguments& args);

// An empty member means no location was found there.
struct InstallCandidates {
  std::optional<std::string> legacy_user;     // A
  std::optional<std::string> legacy_machine;  // B
  std::optional<std::string> current_user;    // C
  std::optional<std::string> current_machine; // D
};

// Gives nullopt when there is neither a preference nor a candidate; the caller then supplies
// default_install_location.
std::optional<std::string> choose_install_location(const std::optional<std::string>& preferred,
                                                   const InstallCandidates& candidates);
std::string default_install_location(const windows::Environment& environment);
std::vector<std::string> program_files_roots(const windows::Environment& environment);
bool is_machine_installation(std::string_view directory, const InstallCandidates& candidates,
                             const std::vector<std::string>& roots);

}  // namespace stepwell
