/*
 * Lets one process own an abstract Unix socket while later ones connect to it and leave their
 * arguments and working directory. Binding the name decides the role: acquire_instance returns the
 * listening owner, or sends one line of JSON and returns an empty optional. The owner takes each
 * message with accept_one, one per connection. Both sides must build the same socket name and
 * agree on the JSON keys.
 */
#include "launcher/shell/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

namespace launcher::shell {

namespace {

// The zero byte left at the start of sun_path makes the name abstract, and the length must stop at
// the name's last byte because trailing zeros would count as part of it. With the path at offset
// 2, a 10-byte name gives 2 + 1 + 10 = 13.
std::expected<sockaddr_un, std::string> address_of(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(address.sun_path)) return std::unexpected("instance socket name too long");
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

std::string os_error(std::string_view what) {
  const int code = errno;
  return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE instead of returning an
    // error.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

std::string instance_socket_name(const std::string& identifier, const std::filesystem::path& runtime_dir) {
  return identifier + "-" + std::to_string(std::hash<std::string>{}(runtime_dir.string())) + "-" +
         std::to_string(::getuid());
}

std::expected<std::optional<SingleInstance>, std::string> acquire_instance(const std::string& socket_name,
                                                                           const InstanceMessage& message) {
  socklen_t length = 0;
  auto address = address_of(socket_name, length);
  if (!address) return std::unexpected(address.error());
  // Two tries: a first instance may be between its bind and its end.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Non-blocking, so that accept_one returns at once when nobody is waiting.
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0) return std::unexpected(os_error("instance socket"));
    if (::bind(server, reinterpret_cast<const sockaddr*>(&*address), length) == 0) {
      if (::listen(server, 8) != 0) {
        ::close(server);
        return std::unexpected(os_error("instance socket listen"));
      }
      return std::optional<SingleInstance>(SingleInstance(server));
    }
    ::close(server);
    if (errno != EADDRINUSE) return std::unexpected(os_error("instance socket bind"));
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return std::unexpected(os_error("instance socket"));
    if (::connect(client, reinterpret_cast<const sockaddr*>(&*address), length) == 0) {
      const nlohmann::json line = {{"args", message.args}, {"cwd", message.cwd}};
      // Newlines inside strings are escaped by dump, so the appended one marks the end of the
      // message; the replace handler keeps invalid UTF-8 in an argument from throwing.
      const bool sent = send_all(client, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
      ::close(client);
      if (sent) return std::optional<SingleInstance>();
      return std::unexpected(os_error("instance hand-over"));
    }
    ::close(client);
  }
  return std::unexpected(std::string("instance socket is taken but does not answer"));
}

std::optional<InstanceMessage> SingleInstance::accept_one() const {
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return std::nullopt;
  // Only another process of this user reaches an abstract name we check;
  // the line is read with a short limit so a silent peer cannot hold us.
  ucred peer{};
  socklen_t peer_length = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 || peer.uid != ::getuid()) {
    ::close(client);
    return std::nullopt;
  }
  std::string line;
  char buffer[4096];
  // The cap is tested before each read, so a line can pass 1 MiB by up to 4095 bytes; the 500 ms
  // limit applies to each wait, not to the whole line.
  while (line.find('\n') == std::string::npos && line.size() < (1u << 20)) {
    pollfd poll_fd{client, POLLIN, 0};
    if (::poll(&poll_fd, 1, 500) <= 0) break;
    const ssize_t got = ::read(client, buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(client);
  // Text that ended without a newline is parsed whole. With exceptions off, broken JSON gives a
  // discarded value, which fails the object test below.
  auto json = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  InstanceMessage message;
  if (json.contains("args") && json["args"].is_array()) {
    for (const auto& a : json["args"]) {
      if (a.is_string()) message.args.push_back(a.get<std::string>());
    }
  }
  if (json.contains("cwd") && json["cwd"].is_string()) message.cwd = json["cwd"].get<std::string>();
  return message;
}

}  // namespace launcher::shell
