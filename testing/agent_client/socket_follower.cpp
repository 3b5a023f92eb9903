/*
 * Speaks the client side of a WebSocket over one socket. The constructor sends the upgrade and
 * parses the answer; bytes that came in behind the head stay in pending_, which fill() grows and
 * next() consumes one frame at a time, with next_text() looping over next(). closed_within() reads
 * the socket directly and drops what it gets, so frames are best collected before calling it.
 */
#include "testing/agent_client/socket_follower.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace agent_client {

using Clock = std::chrono::steady_clock;

// A failed connect, or a head that is not complete within 30 seconds, returns early and leaves the
// handshake status at 0.
SocketFollower::SocketFollower(std::uint16_t port, const std::string& target, const std::string& protocols) {
  fd_ = connect_to(port);
  if (fd_ < 0) return;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!protocols.empty()) request += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
  request += "\r\n";
  ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  // The head ends at the first blank line; what follows is frames.
  const auto until = Clock::now() + std::chrono::seconds(30);
  std::size_t end = std::string::npos;
  // Asking for one byte more than is buffered forces at least one read, so the search is repeated
  // after each arrival.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(pending_.size() + 1, until)) break;
  if (end == std::string::npos) return;
  const std::string head = pending_.substr(0, end + 4);
  // The first frames can arrive in the same read as the head, so the rest of the buffer is kept
  // for next().
  pending_.erase(0, end + 4);
  if (head.starts_with("HTTP/1.1 101")) {
    handshake_.status = 101;
    // Starts behind the status line. The last header line ends exactly at `end`, so the step past
    // its line break stops the loop before the blank line.
    std::size_t at = head.find("\r\n") + 2;
    while (at < end) {
      const auto line_end = head.find("\r\n", at);
      const auto line = head.substr(at, line_end - at);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        handshake_.headers.emplace_back(line.substr(0, colon), value);
      }
      at = line_end + 2;
    }
  } else {
    // A refusal: the plain answer, read whole.
    ::shutdown(fd_, SHUT_WR);
    // Each pass wants one more byte, so this runs until the peer closes or the time is up.
    while (fill(pending_.size() + 1, until)) {
    }
    const std::string whole = head + pending_;
    pending_.clear();
    // "HTTP/1.1 " is nine characters long, so the three status digits start at offset 9.
    handshake_.status = std::stoi(whole.substr(9, 3));
    if (const auto length = whole.find("\r\n\r\n"); length != std::string::npos) handshake_.body = whole.substr(length + 4);
  }
}

SocketFollower::~SocketFollower() { close_now(); }

// Setting -1 makes a repeated call, such as the destructor's, do nothing.
void SocketFollower::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reads until pending_ holds at least `want` bytes; it may end up with more, which belong to later
// frames. On false, whatever did arrive stays buffered, so a later call continues from there. The
// clock is looked at only when bytes are missing.
bool SocketFollower::fill(std::size_t want, Clock::time_point until) {
  char buf[16384];
  while (pending_.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      peer_closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Nothing is erased until the whole frame is buffered, so running out of time halfway loses no
// bytes and the next call parses the same frame from its start.
std::optional<Frame> SocketFollower::next(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  if (!fill(2, until)) return std::nullopt;
  const auto b1 = static_cast<std::uint8_t>(pending_[1]);
  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7f;
  // 126 and 127 are markers for a 16-bit or 64-bit big-endian length that follows: 126, 0x01, 0x00
  // means 256 bytes.
  if (length == 126) header = 4;
  if (length == 127) header = 10;
  if (!fill(header, until)) return std::nullopt;
  if (header > 2) {
    length = 0;
    for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<std::uint8_t>(pending_[i]);
  }
  if (!fill(header + length, until)) return std::nullopt;
  // The low four bits are the opcode. The final-fragment bit is dropped, so a fragmented message
  // comes out as separate frames.
  Frame frame{static_cast<std::uint8_t>(pending_[0] & 0x0f), pending_.substr(header, length)};
  pending_.erase(0, header + length);
  return frame;
}

std::optional<std::string> SocketFollower::next_text(std::chrono::milliseconds limit) {
  // One deadline covers all the skipped frames, so a stream of pings cannot extend the wait.
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto frame = next(std::max(left, std::chrono::milliseconds(1)));
    if (!frame) return std::nullopt;
    if (frame->opcode == 1) return std::move(frame->payload);
  }
}

// Sends one unfragmented frame: 0x80 marks it final in the first byte and masked in the second, as
// the protocol demands of clients.
void SocketFollower::send(std::uint8_t opcode, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  // The shortest length form is used: 5 bytes give 0x85, while 300 give 0xFE, 0x01, 0x2C.
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
  }
  std::mt19937 random(std::random_device{}());
  char mask[4];
  for (auto& m : mask) m = static_cast<char>(random());
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  std::size_t sent = 0;
  // The kernel may take part of the frame at a time; an error ends the sending without a report to
  // the caller.
  while (sent < frame.size()) {
    const auto n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

bool SocketFollower::closed_within(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) return false;
    // Zero is an orderly close and a negative result covers a reset; data just leads to another
    // round against the same deadline.
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

}  // namespace agent_client
