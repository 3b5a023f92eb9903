#pragma once
// Subcommand families of patcher_tool. Each add_* registers its subcommands;
// a subcommand's callback sets `exit_code` (0 on success, 1 on failure after
// printing the error chain on standard error).

#include <CLI/CLI.hpp>

namespace patcher::tool {

void add_manifest_commands(CLI::App& app, int& exit_code);
void add_db_commands(CLI::App& app, int& exit_code);
void add_chunk_commands(CLI::App& app, int& exit_code);
// check, patch, verify, repair: the patch operations on an install.
void add_operation_commands(CLI::App& app, int& exit_code);

}  // namespace patcher::tool
