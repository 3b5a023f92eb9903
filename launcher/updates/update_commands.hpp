#pragma once
// The launcher's self-update commands. `check_update` asks the updater for a
// newer release, keeps what it found in the PendingUpdate slot and answers
// with an UpdateStatus document; `install_update` takes the update out of the
// slot, downloads and verifies it, stops the agent through its runtime,
// installs, and brings the agent back when the installer could not start.
// Only the check is written to the desktop log (scope "updater").

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "launcher/core/config/launcher_config.hpp"
#include "launcher/core/desktop_log/desktop_log.hpp"
#include "launcher/core/distribution/distribution.hpp"
#include "launcher/core/migration/verification.hpp"
#include "launcher/services/service_runtime.hpp"
#include "launcher/updates/updater.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::updates {

enum class UpdateErrorKind { Check, Download, SignatureVerification, Installation };
// "Update check failed", "Update download failed", ...; the start-up's splash
// shows the same texts.
std::string_view kind_text(UpdateErrorKind kind);

struct UpdateError {
  UpdateErrorKind kind;
  std::string detail;
  // "<kind text>: <detail>", e.g. "Update download failed: ...".
  std::string text() const;
};

// An update found by a check, with the updater that found it (which
// downloads and installs it).
struct FoundUpdate {
  Update update;
  std::shared_ptr<Updater> updater;
};

// The slot of the last check that found an update. Short-held: never across
// a wait, so two racing installs cannot both take the update.
class PendingUpdate {
 public:
  void replace(std::optional<FoundUpdate> value) {
    std::lock_guard lock(lock_);
    slot_ = std::move(value);
  }
  std::optional<FoundUpdate> take() {
    std::lock_guard lock(lock_);
    return std::exchange(slot_, std::nullopt);
  }
  bool empty() const {
    std::lock_guard lock(lock_);
    return !slot_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<FoundUpdate> slot_;
};

// Makes the updater for one check: the built-in key and the one endpoint.
using UpdaterFactory = std::function<std::expected<std::shared_ptr<Updater>, std::string>(const std::string& endpoint)>;

// The real updater for each check: the configured key and trusted
// authorities, the running version, the installer staged in a folder under
// `staging_parent`; `before_exit` stops the agent once the installer has
// started, `end_process` (empty: the updater's own) ends the process.
UpdaterFactory https_updater_factory(const config::LauncherConfig& config, std::filesystem::path staging_parent,
                                     std::function<void()> before_exit, std::function<void()> end_process = {});

// What the commands need of the application. Every reference outlives the commands.
struct UpdateContext {
  const migration::Verification& verification;
  distribution::Distribution distribution;
  const desktop_log::DesktopLog& log;
  std::string endpoint;  // as configured; checked by update_endpoint
  UpdaterFactory make_updater;
  PendingUpdate& pending;
  services::ServiceRuntime services;
  runtime::BlockingPool& pool;
  // The application's restart, for an updater whose install returned; does not return.
  std::function<void()> restart;
};

// Nothing (no newer version), the update, or the error text.
boost::asio::awaitable<std::expected<std::optional<FoundUpdate>, std::string>> check(const UpdateContext& context);

// {"status":"disabled","reason":...}, {"status":"not_available"} or
// {"status":"available","version":...,"currentVersion":...}; or the check's error text.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> check_update(const UpdateContext& context);

// Downloads the found update's installer on the blocking pool and verifies
// it; `on_chunk` runs on a pool thread. A signature or key that is not valid
// or does not verify is of kind SignatureVerification, any other failure of
// kind Download.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, UpdateError>> download(const UpdateContext& context,
                                                                                      const FoundUpdate& found,
                                                                                      DownloadProgress on_chunk);

// Returns only on failure (or after the restart hook when the updater's
// install returned); the error is the command's text.
boost::asio::awaitable<std::expected<void, std::string>> install_update(const UpdateContext& context);

// Holds the agent's start lock from the stop through the install and, when
// the install fails, through bringing the agent back. The error is the
// install's text (with "; service recovery failed: <code>" when the agent did
// not come back), or the stop's code.
boost::asio::awaitable<std::expected<void, std::string>> install_stopping_services(
    const services::ServiceRuntime& services, Updater& updater, const Update& update,
    std::span<const std::uint8_t> bytes);

// The texts install_update answers with while updates are off.
inline constexpr std::string_view kMigrationInProgress = "migration_in_progress";
inline constexpr std::string_view kVeyraInstallsUpdates = "veyra_installs_updates";

}  // namespace launcher::updates
