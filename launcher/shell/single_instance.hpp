#pragma once
// One launcher per user session: the first instance listens on an abstract
// Unix socket named after the application identifier and the user's runtime
// folder (so separate sessions, and tests with their own runtime folders,
// stay apart); a later instance connects, sends its arguments and working
// folder as one JSON line, and ends.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher::shell {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  SingleInstance(SingleInstance&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~SingleInstance();

  // The listening socket's descriptor (non-blocking), to watch for readers.
  int fd() const { return fd_; }
  // One waiting instance's message; nothing when none waits or its line was not valid.
  std::optional<InstanceMessage> accept_one() const;

  explicit SingleInstance(int fd) : fd_(fd) {}

 private:
  int fd_ = -1;
};

// The socket's name (without the leading NUL of the abstract namespace).
std::string instance_socket_name(const std::string& identifier, const std::filesystem::path& runtime_dir);

// The first instance gets the guard; a later one hands `message` over and
// gets nothing (it then ends with 0). An error when neither works.
std::expected<std::optional<SingleInstance>, std::string> acquire_instance(const std::string& socket_name,
                                                                           const InstanceMessage& message);

}  // namespace launcher::shell
