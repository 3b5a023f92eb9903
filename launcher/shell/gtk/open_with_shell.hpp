#pragma once
// Opens a web address, a folder or a file with the desktop's default
// application (GIO's default handlers). The error is "shell_execute_failed:"
// and a number: 2 not found, 5 access denied, 31 no handler, else 0.

#include <expected>
#include <string>

namespace launcher::shell::gtk {

std::expected<void, std::string> open_with_shell(const std::string& target);

}  // namespace launcher::shell::gtk
