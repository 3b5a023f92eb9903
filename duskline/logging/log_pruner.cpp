/*
 * Deletes agent logs beyond the retained number. prune_agent_logs first collects the matching
 * names, then sorts them and passes the surplus to the given remover; nothing is deleted unless
 * the whole listing succeeded. Failures end up in the log and the returned counts, not in an
 * exception of their own.
 */
#include "duskline/logging/log_pruner.hpp"

#include <algorithm>
#include <vector>

#include "runtime/log.hpp"

namespace duskline::logging {
namespace fs = std::filesystem;
namespace log = runtime::log;

// fs::remove reports a missing file as false without an error; that case is turned into an error
// code so the caller does not count it as deleted.
std::error_code remove_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && !ec) return std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

PruneOutcome prune_agent_logs(const fs::path& log_dir, const std::string& current_file_name, const RemoveFile& remove) {
  log::Span span(log::Level::Info, kPrunerTarget, "prune_agent_logs", {log::field("log_dir", log_dir.string())});
  PruneOutcome outcome;
  if (!log_dir.is_absolute()) {
    log::warn(kPrunerTarget, "failed to list agent logs for pruning",
              {log::error_field("error", "refusing to prune a relative log folder")});
    return outcome;
  }

  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Does not follow links, so a symbolic link to a log is skipped.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(status)) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(kAgentLogSuffix)) names.push_back(std::move(name));
  }
  if (ec) {
    log::warn(kPrunerTarget, "failed to list agent logs for pruning", {log::error_field("error", ec.message())});
    return outcome;
  }
  outcome.listed = true;

  // Newest first, as the names begin with their time. With 32 names, the last 2 are expired.
  std::ranges::sort(names, std::greater<>());
  if (names.size() <= kRetainedAgentLogs) return outcome;
  std::vector<std::string> expired(names.begin() + kRetainedAgentLogs, names.end());
  // If the file in use sorts among the expired, it is spared and one more than the limit remains.
  std::erase(expired, current_file_name);

  std::string first_path;
  std::string first_error;
  for (const auto& name : expired) {
    const auto path = log_dir / name;
    const auto err = remove(path);
    if (!err) {
      ++outcome.deleted;
    } else if (err != std::errc::no_such_file_or_directory) {
      // Only the first failure's path and text are kept, so many failures make one warning.
      if (outcome.failed++ == 0) {
        first_path = path.string();
        first_error = err.message();
      }
    }
  }
  if (outcome.failed > 0) {
    log::warn(kPrunerTarget, "failed to delete expired agent logs",
              {log::field("failed", outcome.failed), log::field("first_path", first_path),
               log::error_field("first_error", first_error)});
  }
  if (outcome.deleted > 0) {
    log::info(kPrunerTarget, "pruned old agent logs",
              {log::field("deleted", outcome.deleted), log::field("failed", outcome.failed),
               log::field("retained", kRetainedAgentLogs)});
  }
  return outcome;
}

}  // namespace duskline::logging
