#pragma once
// What the start-up sequence's update step needs of the self-update: a check,
// a download that reports each chunk, and an install that stops the agent,
// starts the installer and ends the process. The sequence drives the splash
// from these; the self-update provides them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace launcher::shell {

enum class UpdateErrorKind { Check, Download, SignatureVerification, Installation };

struct UpdateError {
  UpdateErrorKind kind;
  std::string detail;
  // The kind's text, ": " and the detail.
  std::string full_text() const;
};

std::string_view update_error_text(UpdateErrorKind kind);
// The splash status line of each kind.
std::string_view splash_text(UpdateErrorKind kind);

struct FoundUpdate {
  std::string version;
};

// Each received chunk's length, and the announced content length (0: none).
using ChunkSink = std::function<void(std::uint64_t chunk, std::uint64_t content_length)>;

class StartupUpdater {
 public:
  virtual ~StartupUpdater() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<FoundUpdate>, UpdateError>> check() = 0;
  virtual boost::asio::awaitable<std::expected<void, UpdateError>> download(const FoundUpdate& update,
                                                                            ChunkSink on_chunk) = 0;
  // Normally never returns: the process ends after starting the installer.
  virtual boost::asio::awaitable<std::expected<void, UpdateError>> install(const FoundUpdate& update) = 0;
};

// percent = min(100, total * 100 / content_length), saturating; 0 without a length.
int download_percent(std::uint64_t total, std::uint64_t content_length);

}  // namespace launcher::shell
