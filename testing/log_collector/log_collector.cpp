#include "testing/log_collector/log_collector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace log_collector {
namespace {

bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

LogCollector::LogCollector(const std::filesystem::path& work_dir, const std::vector<int>& statuses, int default_status)
    : record_path_(work_dir / "collector-requests.jsonl"), port_(content_services::free_port()) {
  std::string list;
  for (int s : statuses) list += (list.empty() ? "" : ",") + std::to_string(s);
  process_ = content_services::BackgroundProcess::start(
      {"/usr/bin/python3", ORV_SOURCE_DIR "/testing/log_collector/collector.py", "--port", std::to_string(port_),
       "--record", record_path_.string(), "--statuses", list, "--default-status", std::to_string(default_status)});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!can_connect(port_)) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("log collector did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string LogCollector::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
