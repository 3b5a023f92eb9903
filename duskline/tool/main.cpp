/*
 * Registers the subcommand families and parses the command line; the chosen subcommand's callback
 * runs during parsing and leaves its result in the shared exit code.
 */
#include "duskline/tool/commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"agent_tool: the agent's developer command line"};
  app.require_subcommand(1);
  int exit_code = 0;
  duskline::tool::add_registry_commands(app, exit_code);
  duskline::tool::add_state_commands(app, exit_code);
  duskline::tool::add_patch_commands(app, exit_code);
  duskline::tool::add_check_commands(app, exit_code);
  duskline::tool::add_monitor_commands(app, exit_code);
  duskline::tool::add_background_commands(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help counts as a parse error with code 0; real usage errors become 2, distinct from a
    // command's 1.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return exit_code;
}
