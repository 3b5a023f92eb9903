/*
 * Builds the command tree; parsing runs the chosen subcommand's callback, which sets the exit code
 * returned here. Parse errors return 2, a help request 0.
 */
#include <iostream>

#include "patcher/tool/commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"patcher_tool: the patcher's developer command line"};
  app.require_subcommand(1);
  int exit_code = 0;
  patcher::tool::add_manifest_commands(app, exit_code);
  patcher::tool::add_db_commands(app, exit_code);
  patcher::tool::add_chunk_commands(app, exit_code);
  patcher::tool::add_operation_commands(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return exit_code;
}
