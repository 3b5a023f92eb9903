// Argument parsing and the entry's exit codes and messages.
#include "stepwell/engine/arguments.hpp"
#include "stepwell/windows/command_line.hpp"
#include "stepwell/windows/text.hpp"

#include <gtest/gtest.h>

namespace {

namespace sw = stepwell::windows;

std::expected<stepwell::InstallerArguments, std::string> parse(std::string_view line) {
  auto args = sw::split_command_line(sw::raw_to_utf16(line));
  args.erase(args.begin());
  return stepwell::parse_arguments(args);
}

TEST(StepwellArguments, Refusals) {
  // Argument names and action values are both case-sensitive: "-action" is unknown and "Context"
  // is no action. A name takes the next argument as its value whatever it looks like, so in
  // "-Action -Output C:\c.ini" the action becomes "-Output" and the path is then refused as an
  // unknown name. The bytes ed a0 80 encode a lone surrogate, which is not valid UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"p", "A supported installer action is required."},
      {"p -Action Context -Output C:\\c.ini", "A supported installer action is required."},
      {"p -action context -Output C:\\c.ini", "Unknown installer argument: -action"},
      {"p -Action -Output C:\\c.ini", "Unknown installer argument: C:\\c.ini"},
      {"p -Action begin -Output C:\\c.ini", "The installation directory is required for this action."},
      {"p -Action begin -Output C:\\c.ini -Directory \"\"", "The installation directory is required for this action."},
      {"p -Action prepare-verification -Output C:\\c.ini -Nonce \"\"", "The verification identifier is required."},
      {"p -Action context -Output \"\"", "The installer context path is required."},
      {"p -Action context", "The installer context path is required."},
      {"p -Action context -Output \"C:\\a\nb\"", "Invalid installer argument value."},
      {"p -Action context -Output \"C:\\a\rb\"", "Invalid installer argument value."},
      {"p -Action context -Action context", "Duplicate installer argument: -Action"},
      {"p -Uninstall -Uninstall", "Duplicate installer argument: -Uninstall"},
      {"p -Action", "Missing value for installer argument: -Action"},
      {"p -Action context -Output \xff", "Installer arguments must contain valid Unicode."},
      {"p \xed\xa0\x80", "Installer arguments must contain valid Unicode."},
      {"p -Output", "Missing value for installer argument: -Output"},
  };
  for (const auto& [line, message] : cases) {
    auto r = parse(line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error(), message) << line;
  }
}

TEST(StepwellArguments, Accepted) {
  // Order is free, -Uninstall takes no value, an empty -OriginalSid counts as absent, and a
  // directory may begin with a dash.
  auto r = parse("p -Nonce x -Action context -Output C:\\c.ini -OriginalSid \"\" -Uninstall -Directory -odd");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->action, stepwell::InstallerAction::context);
  EXPECT_EQ(r->output, "C:\\c.ini");
  EXPECT_EQ(r->directory, "-odd");
  EXPECT_EQ(r->nonce, "x");
  EXPECT_FALSE(r->original_sid.has_value());
  EXPECT_TRUE(r->uninstall);
  const std::pair<const char*, stepwell::InstallerAction> actions[] = {
      {"context", stepwell::InstallerAction::context},       {"begin", stepwell::InstallerAction::begin},
      {"stop", stepwell::InstallerAction::stop},             {"rollback", stepwell::InstallerAction::rollback},
      {"commit", stepwell::InstallerAction::commit},         {"validate-launch", stepwell::InstallerAction::validate_launch},
      {"prepare-verification", stepwell::InstallerAction::prepare_verification},
  };
  for (auto [name, action] : actions) {
    // Every action gets a directory, nonce and SID, so that a required value such as the directory
    // for begin or the nonce for prepare-verification cannot fail the case.
    auto a = parse(std::string("p -Action ") + name + " -Output C:\\c -Directory C:\\d -Nonce n -OriginalSid x");
    ASSERT_TRUE(a.has_value()) << name;
    EXPECT_EQ(a->action, action);
  }
}

}  // namespace
