/*
 * Turns an executable, a working directory and an argument list into a child process, and reads
 * what a failed start means. check_game_executable is the look before the start and
 * refine_spawn_error the look after it, which matters because the path can change in between. Both
 * read the path's own metadata without following links, and both report a missing program as the
 * same GameLaunchError.
 */
#include "duskline/game_launcher/game_process.hpp"

#include "platform/process/command_line.hpp"
#include "platform/process_text.hpp"

namespace duskline::game_launcher {

namespace fs = std::filesystem;
using errors::AgentError;
using errors::GameLaunchError;

namespace {

std::string path_text(const fs::path& p) { return platform::utf8_lossy(p.string()); }

}  // namespace

std::string game_command_line(const fs::path& executable, const std::vector<std::string>& args) {
  std::string line = "\"" + path_text(executable) + "\"";
  for (const auto& arg : args) line += " " + platform::process::quote_windows_argument(arg);
  return line;
}

errors::AgentResult<platform::process::Child> spawn_game_process(const fs::path& executable,
                                                                 const fs::path& working_directory,
                                                                 const std::vector<std::string>& args) {
  platform::process::SpawnOptions options;
  options.program = executable;
  // The list goes through one command line text and back, so the child gets what the Windows rules
  // read from that text. An argument holding a space, such as my map, is quoted on the way in and
  // comes back as one element.
  options.args = platform::process::split_windows_arguments(platform::process::join_windows_arguments(args));
  options.new_session = true;
  options.working_directory = working_directory;
  // The agent's environment, but not the launcher's token for the agent's
  // API: the game is a program the registry names, and must not be able to
  // drive the agent.
  options.removed_environment = {std::string(kAgentTokenVariable)};
  auto child = platform::process::spawn(options);
  if (!child) return std::unexpected(AgentError(child.error()).with_context("spawning " + path_text(executable)));
  return std::move(*child);
}

bool is_missing_executable_failure(const AgentError& error, const fs::path& executable, platform::FileSystem& fs) {
  bool not_found = false;
  // Context added on the way up makes the chain longer, so the I/O error may sit at any link. The
  // walk stops at the first "not found".
  for (std::size_t i = 0; i < error.size() && !not_found; ++i)
    if (const auto* io = std::get_if<runtime::IoError>(&error.link(i)))
      not_found = io->kind == runtime::IoErrorKind::NotFound;
  if (!not_found) return false;
  // A start can report "not found" for other reasons, such as a script's missing interpreter, so
  // the path itself is looked at again. A regular file still in place gives false and keeps the
  // start error.
  auto status = fs.symlink_status(executable);
  // When the look fails for another reason, such as denied access, nothing shows the file is gone
  // and the answer is false.
  if (!status) return status.error().kind == runtime::IoErrorKind::NotFound;
  return status->kind == platform::EntryKind::Directory || status->kind == platform::EntryKind::Symlink;
}

AgentError refine_spawn_error(const fs::path& executable, AgentError error, platform::FileSystem& fs) {
  if (is_missing_executable_failure(error, executable, fs))
    return AgentError(GameLaunchError{GameLaunchError::MissingExecutable{executable}});
  return error;
}

bool is_game_launch_error(const AgentError& error) { return error.find<GameLaunchError>() != nullptr; }

errors::AgentResult<void> check_game_executable(platform::FileSystem& fs, const fs::path& executable) {
  auto status = fs.symlink_status(executable);
  if (!status) {
    if (status.error().kind == runtime::IoErrorKind::NotFound)
      return std::unexpected(AgentError(GameLaunchError{GameLaunchError::MissingExecutable{executable}}));
    return std::unexpected(AgentError(status.error()).with_context("checking game executable " + path_text(executable)));
  }
  if (status->kind != platform::EntryKind::File)
    return std::unexpected(AgentError(GameLaunchError{GameLaunchError::InvalidExecutablePath{executable}}));
  return {};
}

}  // namespace duskline::game_launcher
