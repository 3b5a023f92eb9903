#pragma once
// The bodies of the launcher's simple commands that need no window: opening
// addresses and folders with the desktop's handler, reading a text file,
// testing a path, and the log folders. Each answers with its JSON value or an
// error string; the dispatcher only decodes the arguments.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/core/desktop_log/desktop_log.hpp"
#include "launcher/core/environment.hpp"
#include "launcher/shell/shell_app.hpp"

namespace launcher::shell::commands {

// A file larger than this is not read: the page only reads small text files,
// and the read runs on the window thread.
inline constexpr std::size_t kMaxTextFileBytes = 16u << 20;

// Unicode white space removed at both ends.
std::string trim_white_space(std::string_view text);

// Only http and https addresses (any letter case of the scheme) are opened,
// as written after trimming; the answer is whether the opener succeeded.
bool open_external(std::string_view target_url, const ShellOpener& open);
// Only an existing folder is opened (a file could be a program the handler
// runs); the answer is whether the opener succeeded.
bool open_path(std::string_view target_path, const ShellOpener& open);

// The path the segments name: the first as it is, each following one joined
// (an absolute segment replaces what was built); nothing for no segments.
std::optional<std::filesystem::path> segments_path(const std::vector<std::string>& segments);
// The whole file as UTF-8 text; null for no segments, anything but a regular
// file, a file over the limit, an unreadable file or invalid UTF-8.
nlohmann::json read_text_file(const std::vector<std::string>& segments);
bool check_file_exists(const std::vector<std::string>& segments);

std::expected<nlohmann::json, std::string> get_app_path(const Environment& environment);
std::expected<nlohmann::json, std::string> get_desktop_logs_path(const desktop_log::DesktopLog& log);
// Logs/Agents when it exists, else Logs (created when missing).
std::expected<nlohmann::json, std::string> get_agent_logs_path(const Environment& environment);
std::expected<nlohmann::json, std::string> open_client_new_config_path(const Environment& environment,
                                                                       const std::optional<std::string>& install_root,
                                                                       const std::optional<std::string>& profile,
                                                                       const ShellOpener& open);

}  // namespace launcher::shell::commands
