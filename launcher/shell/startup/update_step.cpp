/*
 * Connects the start-up sequence to the self-update commands. Check and install failures arrive
 * without a kind and get one here, which the splash shows as its text; download errors pass
 * through unchanged.
 */
#include "launcher/shell/startup/update_step.hpp"

#include <algorithm>

namespace launcher::shell {

using updates::UpdateError;
using updates::UpdateErrorKind;

boost::asio::awaitable<std::expected<std::optional<updates::FoundUpdate>, UpdateError>> UpdaterSteps::check() {
  auto found = co_await updates::check(context_);
  if (!found) co_return std::unexpected(UpdateError{UpdateErrorKind::Check, found.error()});
  co_return std::move(*found);
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, UpdateError>> UpdaterSteps::download(
    const updates::FoundUpdate& update, updates::DownloadProgress on_chunk) {
  co_return co_await updates::download(context_, update, std::move(on_chunk));
}

boost::asio::awaitable<std::expected<void, UpdateError>> UpdaterSteps::install(const updates::FoundUpdate& update,
                                                                               std::span<const std::uint8_t> bytes) {
  auto installed = co_await updates::install_stopping_services(context_.services, *update.updater, update.update, bytes);
  if (!installed) co_return std::unexpected(UpdateError{UpdateErrorKind::Installation, installed.error()});
  co_return std::expected<void, UpdateError>();
}

void UpdaterSteps::restart() {
  if (context_.restart) context_.restart();
}

// With 150 of 200 bytes, 15000 / 200 gives 75. More bytes than announced, say 300 of 200, give
// 150, cut to 100. A total above UINT64_MAX / 100 is replaced by the maximum, as the
// multiplication would wrap. An unknown length (0) gives 0 and avoids the division.
int download_percent(std::uint64_t total, std::uint64_t content_length) {
  if (content_length == 0) return 0;
  const std::uint64_t scaled = total > UINT64_MAX / 100 ? UINT64_MAX : total * 100;
  return static_cast<int>(std::min<std::uint64_t>(100, scaled / content_length));
}

}  // namespace launcher::shell
