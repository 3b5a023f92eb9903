#pragma once
// The agent's command line: the three options that bind it to the launcher
// that started it. Parsing never ends the process; every failure (a request
// for help included) comes back as a message for the caller to report.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace duskline::cli {

struct Cli {
  std::uint32_t launcher_pid = 0;
  std::string token;  // may be empty as far as parsing goes
  std::filesystem::path url_file;
};

// `args` is the whole argument list, the program path first.
std::expected<Cli, std::string> parse(std::span<const std::string> args);

// The help text (also the message of a help request).
std::string help_text();

// The values given to --token anywhere in `args` (both the separate and the
// joined form), so they can be masked before anything is logged.
std::vector<std::string> token_values(std::span<const std::string> args);

// The argument list for the log: the value after --token (or after the
// equals sign of --token=...) replaced by "<redacted>".
std::vector<std::string> redacted_args(std::span<const std::string> args);

// A list in the log's form: ["a", "b\"c"], backslashes and quotes escaped.
std::string format_list(std::span<const std::string> items);

}  // namespace duskline::cli
