/*
 * Turns the UTF-16 command line into an InstallerArguments, or into a message about the first
 * problem found. One pass collects name and value pairs in a map and rejects unknown, repeated or
 * incomplete arguments. The action is then looked up, and it decides which of the collected values
 * must be present.
 */
#include "stepwell/engine/arguments.hpp"

#include "stepwell/engine/failure.hpp"

#include "stepwell/windows/text.hpp"

#include <map>

namespace stepwell {
namespace {


constexpr std::string_view kValued[] = {"-Action", "-Output", "-Directory", "-Nonce", "-OriginalSid", "-OriginalTemp"};

// Treats an empty value as absent, so "-Directory" followed by an empty string fails for begin
// just as if it had been left out.
std::optional<std::string> non_empty(const std::map<std::string, std::string>& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::expected<InstallerArguments, std::string> parse_arguments(const std::vector<std::u16string>& args) {
  const char* invalid_unicode = "Installer arguments must contain valid Unicode.";
  std::map<std::string, std::string> values;
  InstallerArguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto name = windows::utf16_to_utf8(args[i]);
    if (!name) return fail(invalid_unicode);
    // The one switch that takes no value, so it is handled before the lookup in kValued and tracks
    // duplicates through its own flag.
    if (*name == "-Uninstall") {
      if (out.uninstall) return fail("Duplicate installer argument: -Uninstall");
      out.uninstall = true;
      continue;
    }
    bool valued = false;
    for (auto v : kValued) valued = valued || v == *name;
    if (!valued) return fail("Unknown installer argument: " + *name);
    if (i + 1 >= args.size()) return fail("Missing value for installer argument: " + *name);
    // Advancing i here consumes the value, whatever it looks like: in "-Nonce -Uninstall" the
    // second word becomes the nonce and not a switch.
    auto value = windows::utf16_to_utf8(args[++i]);
    if (!value) return fail(invalid_unicode);
    // The explicit length of 3 is needed because the set starts with a zero character; built from
    // the plain literal, the view would be empty and match nothing.
    if (value->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return fail("Invalid installer argument value.");
    if (!values.emplace(*name, *value).second) return fail("Duplicate installer argument: " + *name);
  }

  static const std::pair<std::string_view, InstallerAction> actions[] = {
      {"context", InstallerAction::context},
      {"begin", InstallerAction::begin},
      {"stop", InstallerAction::stop},
      {"rollback", InstallerAction::rollback},
      {"commit", InstallerAction::commit},
      {"validate-launch", InstallerAction::validate_launch},
      {"prepare-verification", InstallerAction::prepare_verification},
  };
  auto action = values.find("-Action");
  // out.action already defaults to context, so only this flag tells a recognized "context" from a
  // missing or misspelled action.
  bool known = false;
  if (action != values.end()) {
    for (auto [n, a] : actions) {
      if (n == action->second) {
        out.action = a;
        known = true;
      }
    }
  }
  if (!known) return fail("A supported installer action is required.");
  auto output = non_empty(values, "-Output");
  if (!output) return fail("The installer context path is required.");
  out.output = *output;
  out.directory = non_empty(values, "-Directory");
  out.nonce = non_empty(values, "-Nonce");
  switch (out.action) {
    case InstallerAction::begin:
    case InstallerAction::stop:
    case InstallerAction::rollback:
    case InstallerAction::commit:
      if (!out.directory) return fail("The installation directory is required for this action.");
      break;
    case InstallerAction::prepare_verification:
      if (!out.nonce) return fail("The verification identifier is required.");
      break;
    // context and validate-launch need nothing beyond the output path, which was required above
    // for every action.
    default: break;
  }
  out.original_sid = non_empty(values, "-OriginalSid");
  out.original_temp = non_empty(values, "-OriginalTemp");
  return out;
}

}  // namespace stepwell
