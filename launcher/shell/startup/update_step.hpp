#pragma once
// What the start-up sequence's update step needs of the self-update: a check,
// a download that reports each chunk, an install that stops the agent,
// starts the installer and ends the process, and the restart for an install
// that returned. The sequence drives the splash from these; UpdaterSteps
// gives them over the self-update's commands and tests script their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "launcher/updates/update_commands.hpp"

namespace launcher::shell {

class StartupUpdater {
 public:
  virtual ~StartupUpdater() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<updates::FoundUpdate>, updates::UpdateError>> check() = 0;
  // `on_chunk` may run on another thread.
  virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, updates::UpdateError>> download(
      const updates::FoundUpdate& update, updates::DownloadProgress on_chunk) = 0;
  // Normally never returns: the process ends after starting the installer.
  virtual boost::asio::awaitable<std::expected<void, updates::UpdateError>> install(
      const updates::FoundUpdate& update, std::span<const std::uint8_t> bytes) = 0;
  // Ends the process and starts the launcher again; does not return.
  virtual void restart() = 0;
};

// The update step over the self-update of the update commands: the same
// updater factory, blocking pool and agent runtime.
class UpdaterSteps final : public StartupUpdater {
 public:
  explicit UpdaterSteps(const updates::UpdateContext& context) : context_(context) {}
  boost::asio::awaitable<std::expected<std::optional<updates::FoundUpdate>, updates::UpdateError>> check() override;
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, updates::UpdateError>> download(
      const updates::FoundUpdate& update, updates::DownloadProgress on_chunk) override;
  boost::asio::awaitable<std::expected<void, updates::UpdateError>> install(
      const updates::FoundUpdate& update, std::span<const std::uint8_t> bytes) override;
  void restart() override;

 private:
  const updates::UpdateContext& context_;
};

// percent = min(100, total * 100 / content_length), saturating; 0 without a length.
int download_percent(std::uint64_t total, std::uint64_t content_length);

}  // namespace launcher::shell
