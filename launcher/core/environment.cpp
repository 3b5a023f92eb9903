/*
 * Finds the running executable's folder by resolving the /proc/self/exe link and taking the parent
 * of its target. A failure is stored in the Environment as a message, so construction goes on and
 * each user of the folder decides.
 */
#include "launcher/core/environment.hpp"

#include <system_error>

namespace launcher {

std::expected<std::filesystem::path, std::string> executable_directory(const std::filesystem::path& exe_link) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(exe_link, ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  if (!exe.has_parent_path()) return std::unexpected(std::string("the executable's path has no parent folder"));
  return exe.parent_path();
}

Environment Environment::of_process() {
  return Environment{platform::process_environment(), executable_directory("/proc/self/exe")};
}

}  // namespace launcher
