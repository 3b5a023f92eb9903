#pragma once
// Pruning of old agent log files: keeps the 30 newest "*_Agent.log" regular
// files of the log folder (names sort by age) and deletes the older ones,
// never the file in use. Every failure is logged and swallowed. A relative
// folder is refused: pruning must never depend on the working directory.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace duskline::logging {

inline constexpr std::size_t kRetainedAgentLogs = 30;
inline constexpr std::string_view kAgentLogSuffix = "_Agent.log";
inline constexpr std::string_view kPrunerTarget = "duskline::agent_log_pruner";

struct PruneOutcome {
  std::size_t deleted = 0;
  std::size_t failed = 0;
  bool listed = false;  // the folder was listed (absolute and readable)
};

// Deletes one file; returns no error when deleted, errc::no_such_file_or_directory
// when it was already gone. Replaceable so tests can make a deletion fail.
using RemoveFile = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code remove_file(const std::filesystem::path& path);

PruneOutcome prune_agent_logs(const std::filesystem::path& log_dir, const std::string& current_file_name,
                              const RemoveFile& remove = remove_file);

}  // namespace duskline::logging
