#pragma once
// SocketFollower: a WebSocket client for the agent's state socket, written
// for tests over a plain loopback socket: the upgrade request (the token as
// offered subprotocol unless the caller says otherwise), then frames read
// with a time limit, and masked control frames sent by hand (ping, close)
// to see how the agent answers them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "testing/agent_client/agent_client.hpp"

namespace agent_client {

struct Frame {
  std::uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
};

class SocketFollower {
 public:
  // Sends the upgrade for `target`; `protocols` is the Sec-WebSocket-Protocol
  // value (empty: none sent). The handshake answer is in handshake(); frames
  // follow only after a 101.
  SocketFollower(std::uint16_t port, const std::string& target, const std::string& protocols);
  ~SocketFollower();
  SocketFollower(const SocketFollower&) = delete;
  SocketFollower& operator=(const SocketFollower&) = delete;

  const Response& handshake() const { return handshake_; }
  // The next frame within `limit`, or nothing (time up, or the peer closed).
  std::optional<Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next text frame's payload, skipping control frames.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void send(std::uint8_t opcode, const std::string& payload);
  // True when the agent closed the connection within `limit` (frames
  // arriving meanwhile are dropped).
  bool closed_within(std::chrono::milliseconds limit);
  void close_now();
  // True once a read found the connection closed or reset by the agent.
  bool peer_closed() const { return peer_closed_; }

 private:
  bool fill(std::size_t want, std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  Response handshake_;
  std::string pending_;
  bool peer_closed_ = false;
};

}  // namespace agent_client
