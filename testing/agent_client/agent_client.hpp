#pragma once
// Test tooling for the built agent as a process:
//  - StandInLauncher: a copy of sleep running under the launcher's image
//    name, so the agent's launcher guard accepts it, for `seconds` (a sleep
//    argument: "infinity" never ends); stopped on destruction.
//  - AgentProcess: the built duskline started with its folders in a test
//    folder, the token in DUSKLINE_TOKEN, a URL file and, unless the
//    options name one, a log collector on a loopback port where nothing
//    listens; killed on destruction. log() is everything it wrote
//    (standard output and error, and log files).
//  - ApiClient: requests to the agent's port over a raw socket, with the
//    token and Host added unless the caller sends them; raw() sends bytes
//    exactly as given.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent_client {

class StandInLauncher {
 public:
  explicit StandInLauncher(const std::filesystem::path& dir, const std::string& image = "orvalinde launcher",
                           const std::string& seconds = "120");
  ~StandInLauncher() { stop(); }
  StandInLauncher(const StandInLauncher&) = delete;
  StandInLauncher& operator=(const StandInLauncher&) = delete;
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Starts a program with exactly `env`; standard output and error go to `err`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& err);
// Exit status, or nothing while the process still runs at the deadline.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

struct AgentOptions {
  std::string token = "5b1f0c2e-tok-9d3a";
  std::vector<std::string> extra_env;  // NAME=value
  std::vector<std::string> args;       // replaces the standard arguments when not empty
};

class AgentProcess {
 public:
  // Standard arguments: --launcher-pid <launcher> --url-file <dir>/u.json.
  AgentProcess(const std::filesystem::path& dir, pid_t launcher, AgentOptions options = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits for the URL file; the port, or nothing when it did not appear.
  std::optional<std::uint16_t> wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig) const;
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return options_.token; }
  std::string log() const;
  // Resident memory in KiB (VmRSS), 0 when unknown.
  std::uint64_t resident_kib() const;

 private:
  std::filesystem::path dir_;
  AgentOptions options_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::optional<int> status_;
};

struct Response {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class ApiClient {
 public:
  ApiClient(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  // One request on a new connection. Authorization and Host are added
  // unless `headers` holds them; Content-Length when there is a body.
  Response request(const std::string& method, const std::string& target, Headers headers = {},
                   const std::string& body = {}) const;
  // Sends `bytes` on a new connection and reads one answer.
  Response raw(const std::string& bytes) const;
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::uint16_t port_;
  std::string token_;
};

// A connected loopback socket, or -1.
int connect_to(std::uint16_t port);
// Reads one HTTP answer from `fd` (up to `limit`), or status 0 when none came.
Response read_response(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when the peer closed `fd` (or reset it) within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit);

}  // namespace agent_client
