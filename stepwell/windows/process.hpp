/*
 * Declares the candidate record and the calls that share it; stopping and the elevation check run
 * their own search, so neither needs an earlier call. Failures come back as message texts.
 */
#pragma once
// Installed process control: finding, stopping and probing the launcher and
// agent processes of one installation directory.

#include "stepwell/windows/files.hpp"
#include "stepwell/windows/process_api.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace stepwell::windows::process {

struct ProcessCandidate {
  // Empty when the process could not be opened or its image could not be read;
  // installed_process_ids then refuses the whole list.
  std::optional<std::string> image_path;
  std::uint32_t pid = 0;
  bool is_launcher = false;
};

std::expected<std::vector<ProcessCandidate>, std::string> find_installed_processes(ProcessApi& api);
bool is_installed_executable(std::string_view directory, std::string_view image_path);
std::expected<std::vector<std::uint32_t>, std::string> installed_process_ids(
    FileSystem& fs, std::string_view directory, const std::vector<ProcessCandidate>& candidates);
std::expected<void, std::string> stop_installed_processes(ProcessApi& api, FileSystem& fs, std::string_view directory);
std::expected<bool, std::string> stop_requires_elevation(ProcessApi& api, FileSystem& fs, std::string_view directory);

}  // namespace stepwell::windows::process
