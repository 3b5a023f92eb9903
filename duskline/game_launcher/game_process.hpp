#pragma once
// Starting the game: its command line, the detached start, and the reading
// of a failed start as "the executable is missing" (which the launch route
// answers by patching the product instead).
//
// The command line is the quoted executable followed by every argument in
// the quoting the Windows splitting rules read back unchanged (an empty
// argument is ""), so the game receives exactly the list it was given. On
// Linux that text is split back by the same rules into the argument vector;
// the game starts in a session of its own (it outlives the agent and a
// signal to the agent's group), with standard input, output and error on the
// null device, in the given working directory, with the agent's environment
// less the agent's own token (kAgentTokenVariable).

#include <filesystem>
#include <string>
#include <vector>

#include "duskline/errors/agent_error.hpp"
#include "platform/file_system/file_system.hpp"
#include "platform/process/child_process.hpp"

namespace duskline::game_launcher {

// Where the launcher hands the agent its API token; never passed on.
inline constexpr std::string_view kAgentTokenVariable = "DUSKLINE_TOKEN";

// "<executable>" <argument> <argument> ...
std::string game_command_line(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The started game, or the start's I/O error under "spawning <executable>".
errors::AgentResult<platform::process::Child> spawn_game_process(const std::filesystem::path& executable,
                                                                 const std::filesystem::path& working_directory,
                                                                 const std::vector<std::string>& args);

// The start failed because the executable is gone: some link of the chain is
// an I/O error of the kind "not found", and the path now does not exist, is
// a directory or is a symbolic link (its metadata read without following).
bool is_missing_executable_failure(const errors::AgentError& error, const std::filesystem::path& executable,
                                   platform::FileSystem& fs);

// MissingExecutable for the path when is_missing_executable_failure holds
// (the start error is dropped), else the start error unchanged.
errors::AgentError refine_spawn_error(const std::filesystem::path& executable, errors::AgentError error,
                                      platform::FileSystem& fs);

// Any link of the chain is a GameLaunchError.
bool is_game_launch_error(const errors::AgentError& error);

// The executable check before the start: MissingExecutable when nothing is
// there, InvalidExecutablePath for a directory, a link or anything but a
// regular file, any other failure under "checking game executable <path>".
errors::AgentResult<void> check_game_executable(platform::FileSystem& fs, const std::filesystem::path& executable);

}  // namespace duskline::game_launcher
