#pragma once
// The helper's command line: actions, arguments and their checks.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace stepwell {

enum class InstallerAction { context, begin, stop, rollback, commit, validate_launch, prepare_verification };

struct InstallerArguments {
  InstallerAction action = InstallerAction::context;
  std::string output;
  std::optional<std::string> directory;
  std::optional<std::string> nonce;
  std::optional<std::string> original_sid;
  std::optional<std::string> original_temp;
  bool uninstall = false;
};

// Parses and checks the arguments after the program path.
std::expected<InstallerArguments, std::string> parse_arguments(const std::vector<std::u16string>& args);

}  // namespace stepwell
