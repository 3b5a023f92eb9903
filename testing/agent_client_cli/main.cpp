/*
 * Gives the subcommands one shared Target and exit status, then lets the parse run the chosen
 * callback. The environment is read first, so --url and --token overwrite it.
 */
#include <cstdlib>

#include "testing/agent_client_cli/commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"agent_client: drives a running agent through its API"};
  app.require_subcommand(1);
  agent_client::cli::Target target;
  if (const char* url = std::getenv("DUSKLINE_URL")) target.url = url;
  if (const char* token = std::getenv("DUSKLINE_TOKEN")) target.token = token;
  app.add_option("--url", target.url, "The agent's base URL (default: DUSKLINE_URL)");
  app.add_option("--token", target.token, "The agent's run token (default: DUSKLINE_TOKEN)");
  int exit_code = 0;
  agent_client::cli::add_start_command(app, exit_code);
  agent_client::cli::add_api_commands(app, target, exit_code);
  agent_client::cli::add_watch_command(app, target, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Asking for help also arrives as a ParseError, with exit code 0; real usage errors become 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return exit_code;
}
