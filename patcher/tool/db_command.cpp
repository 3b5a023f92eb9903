// patcher_tool db ...: developer commands on a patch database file.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "runtime/async/task.hpp"
#include "patcher/patch/database/consistency_verdicts.hpp"
#include "patcher/tool/commands.hpp"
#include "patcher/tool/error_output.hpp"

namespace patcher::tool {

namespace {

using namespace patcher::patch;
using namespace patcher::patch::database;

// The switch has no default, so a compiler with switch warnings on can point out an enumerator
// that lacks a case; such a value prints as "unknown".
const char* kind_name(ChunkConsistencyIssueKind kind) {
  switch (kind) {
    case ChunkConsistencyIssueKind::InvalidMetadata: return "invalid_metadata";
    case ChunkConsistencyIssueKind::Overlap: return "overlap";
    case ChunkConsistencyIssueKind::BeyondFileSize: return "beyond_file_size";
  }
  return "unknown";
}

// The coroutine keeps its own copy of path but only references to blocking and exit_code, so both
// must outlive it. The callback below ensures that by staying in io.run() until the work is done.
boost::asio::awaitable<void> scan(std::string path, runtime::BlockingPool& blocking, int& exit_code) {
  auto db = co_await PatchDatabase::OpenRead(path, {}, blocking);
  if (!db) {
    exit_code = report_failure(db.error());
    co_return;
  }
  auto report = co_await scan_chunk_consistency(**db, std::nullopt);
  // Closing before the report is checked covers the failed scan too. What is printed below comes
  // from the report alone.
  co_await PatchDatabase::close(std::move(**db));
  if (!report) {
    exit_code = report_failure(report.error());
    co_return;
  }
  nlohmann::json verdicts = nlohmann::json::array();
  for (const auto& issue : report->scan.issues) {
    // One element per issue, while the verdict belongs to the path: three issues in one file give
    // three elements with the same verdict.
    verdicts.push_back({{"path_id", issue.path_id},
                        {"offset", issue.offset},
                        {"kind", kind_name(issue.kind)},
                        {"verdict", report->verdicts.at(issue.path_id).to_string()}});
  }
  // inconsistent_files counts verdicts, not issues, so those three issues add one to it.
  nlohmann::json out = {{"verdicts", verdicts},
                        {"summary",
                         {{"chunk_count", report->scan.chunk_count}, {"inconsistent_files", report->verdicts.size()}}}};
  std::cout << out.dump(2) << '\n';
  exit_code = 0;
}

}  // namespace

void add_db_commands(CLI::App& app, int& exit_code) {
  auto* db = app.add_subcommand("db", "Patch database commands");
  db->require_subcommand(1);
  auto* scan_cmd = db->add_subcommand("scan", "Report chunk-row inconsistencies as JSON");
  auto path = std::make_shared<std::string>();
  scan_cmd->add_option("DB_FILE", *path, "Patch database file")->required();
  // This runs during parsing, after add_db_commands has returned; the captured shared_ptr keeps
  // the option's string alive until then.
  scan_cmd->callback([path, &exit_code] {
    boost::asio::io_context io;
    runtime::BlockingPool blocking(8);
    std::string absolute = std::filesystem::absolute(*path).string();
    ::runtime::async::co_spawn(io, scan(absolute, blocking, exit_code), boost::asio::detached);
    // Runs the scan on this thread and returns once no work is left, so exit_code is set before
    // the callback ends.
    io.run();
  });
}

}  // namespace patcher::tool
