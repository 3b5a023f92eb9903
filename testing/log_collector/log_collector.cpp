/*
 * Runs a Python HTTP collector as a child process and reads back what it recorded: the constructor
 * starts it and waits for its port, after which callers send to origin() and look at the outcome
 * through requests().
 */
#include "testing/log_collector/log_collector.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace log_collector {

LogCollector::LogCollector(const std::filesystem::path& work_dir, const std::vector<int>& statuses, int default_status)
    : record_path_(work_dir / "collector-requests.jsonl") {
  std::string list;
  // Statuses {503, 429} become "503,429".
  for (int s : statuses) list += (list.empty() ? "" : ",") + std::to_string(s);
  process_ = content_services::BackgroundProcess::start(
      {"/usr/bin/python3", ORV_SOURCE_DIR "/testing/log_collector/collector.py", "--record", record_path_.string(),
       "--statuses", list, "--default-status", std::to_string(default_status)},
      work_dir / "collector.port");
  port_ = content_services::wait_for_reported_port(process_, work_dir / "collector.port", "log collector");
}

std::string LogCollector::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Rereads the whole record on each call. A file that does not open gives an empty list; a line
// that is not valid JSON throws.
std::vector<CollectedRequest> LogCollector::requests() const {
  std::vector<CollectedRequest> out;
  std::ifstream in(record_path_);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    out.push_back({j["status"], j["records"], j["authorization"], j["content_type"], j["user_agent"], j["body"]});
  }
  return out;
}

}  // namespace log_collector
