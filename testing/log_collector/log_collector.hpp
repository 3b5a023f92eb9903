#pragma once
// LogCollector: starts collector.py on a free loopback port for one test and
// stops it when the object ends. The collector answers with the given
// statuses in order, then 200, and records every request.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/content_services/content_services.hpp"

namespace log_collector {

struct CollectedRequest {
  int status = 0;
  int records = -1;
  std::string authorization;
  std::string content_type;
  std::string user_agent;
  std::string body;
};

class LogCollector {
 public:
  // Throws std::runtime_error when the collector does not come up.
  LogCollector(const std::filesystem::path& work_dir, const std::vector<int>& statuses = {}, int default_status = 200);
  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::vector<CollectedRequest> requests() const;

 private:
  std::filesystem::path record_path_;
  std::uint16_t port_ = 0;
  content_services::BackgroundProcess process_;
};

}  // namespace log_collector
