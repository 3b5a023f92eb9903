#pragma once
// The subcommands of agent_client. Each adds itself to the app and, when it
// runs, leaves the program's exit status in `exit_code`.

#include <CLI/CLI.hpp>

#include <string>

namespace agent_client::cli {

// Where the agent is: --url/--token, else DUSKLINE_URL/DUSKLINE_TOKEN.
struct Target {
  std::string url;
  std::string token;
};

void add_api_commands(CLI::App& app, const Target& target, int& exit_code);
void add_start_command(CLI::App& app, int& exit_code);
void add_watch_command(CLI::App& app, const Target& target, int& exit_code);

}  // namespace agent_client::cli
