#pragma once
// agent_tool: the agent's developer command line (test tooling). Each
// subcommand family adds itself to the app and sets `exit_code`.

#include <CLI/CLI.hpp>

namespace duskline::tool {

void add_registry_commands(CLI::App& app, int& exit_code);
void add_state_commands(CLI::App& app, int& exit_code);
void add_patch_commands(CLI::App& app, int& exit_code);
void add_check_commands(CLI::App& app, int& exit_code);
void add_monitor_commands(CLI::App& app, int& exit_code);
void add_background_commands(CLI::App& app, int& exit_code);

}  // namespace duskline::tool
