/*
 * Carries out the launcher's update commands as coroutines, with the network work moved to a
 * blocking pool. A check builds an updater for the endpoint and stores it together with the update
 * in the pending slot; an install takes that pair out again, so the updater that found a release
 * also downloads and installs it. Checking and installing are therefore separate calls joined only
 * by the slot. The agent keeps running until the bytes are downloaded and verified, and it is
 * brought back if the installation then fails.
 */
#include "launcher/updates/update_commands.hpp"

#include "launcher/updates/update_manifest.hpp"
#include "runtime/run_blocking.hpp"

namespace launcher::updates {
namespace {

constexpr std::string_view kScope = "updater";

}  // namespace

std::string_view kind_text(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::Check:
      return "Update check failed";
    case UpdateErrorKind::Download:
      return "Update download failed";
    case UpdateErrorKind::SignatureVerification:
      return "Update signature verification failed";
    case UpdateErrorKind::Installation:
      return "Update installation failed";
  }
  // Reached only by a value outside the enumeration. With no default label above, a compiler can
  // still warn when a new kind is left out.
  return "Update failed";
}

namespace {

// Words a failure of the pool itself, where the job gave no result of its own: "the download"
// becomes "the download was cancelled" or "the download could not run".
std::string blocking_failure(const runtime::BlockingError& error, std::string_view what) {
  return error.kind == runtime::BlockingErrorKind::Cancelled ? std::string(what) + " was cancelled"
                                                             : std::string(what) + " could not run";
}

}  // namespace

std::string UpdateError::text() const { return std::string(kind_text(kind)) + ": " + detail; }

UpdaterFactory https_updater_factory(const config::LauncherConfig& config, std::filesystem::path staging_parent,
                                     std::function<void()> before_exit, std::function<void()> end_process) {
  // The key and authority file are captured by value, so the factory does not depend on the
  // configuration object staying alive. The hooks are copied into the settings, not moved, because
  // the factory may be called again for the next check.
  return [key = config.update_public_key, ca = config.trusted_ca_file, staging = std::move(staging_parent),
          before_exit = std::move(before_exit), end_process = std::move(end_process)](
             const std::string& endpoint) -> std::expected<std::shared_ptr<Updater>, std::string> {
    UpdaterSettings settings;
    settings.endpoint = endpoint;
    settings.public_key = key;
    settings.trusted_ca_file = ca;
    settings.current_version = std::string(kLauncherVersion);
    settings.staging_parent = staging;
    settings.before_exit = before_exit;
    settings.end_process = end_process;
    return std::make_shared<HttpsUpdater>(std::move(settings));
  };
}

boost::asio::awaitable<std::expected<std::optional<FoundUpdate>, std::string>> check(const UpdateContext& context) {
  auto endpoint = update_endpoint(context.endpoint);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto made = context.make_updater(*endpoint);
  if (!made) co_return std::unexpected(made.error());
  std::shared_ptr<Updater> updater = std::move(*made);
  // The result has three layers: whether the pool ran the job, whether the check succeeded, and
  // whether it found anything. They are unwrapped below in that order. The job holds its own
  // reference to the updater, which keeps it alive on the pool thread.
  auto outcome =
      co_await runtime::run_blocking(context.pool, runtime::CancellationToken(),
                                     [updater](const runtime::CancellationToken&) { return updater->check(); });
  if (!outcome) co_return std::unexpected(blocking_failure(outcome.error(), "the update check"));
  if (!*outcome) co_return std::unexpected(outcome->error());
  if (!**outcome) co_return std::optional<FoundUpdate>();
  // The updater travels with the update, so the later install uses the same endpoint and key as
  // this check.
  co_return std::optional<FoundUpdate>(FoundUpdate{std::move(***outcome), std::move(updater)});
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> check_update(const UpdateContext& context) {
  // Returns before logging or touching the slot, so a disabled launcher makes no request.
  if (auto reason = update_disabled_reason(context.verification, context.distribution)) {
    co_return disabled_status(*reason);
  }
  context.log.append(kScope, "checking endpoint " + context.endpoint);
  // A failed check returns before the slot is written, so an update found earlier can still be
  // installed.
  auto found = co_await check(context);
  if (!found) {
    context.log.append(kScope, "update check failed: " + found.error());
    co_return std::unexpected(found.error());
  }
  nlohmann::ordered_json status;
  if (!*found) {
    context.log.append(kScope, "no update available");
    status = not_available_status();
  } else {
    // Refers into the found value, so it must be used before that value is moved into the slot
    // below.
    const auto& update = (*found)->update;
    status = available_status(update.version, update.current_version);
    context.log.append(kScope, "update available: current=" + update.current_version + " next=" + update.version);
  }
  // Also runs when nothing newer was found, which empties the slot: if one check finds 1.0.129 and
  // the next finds nothing, an install is answered with the no-pending text.
  context.pending.replace(std::move(*found));
  co_return status;
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, UpdateError>> download(const UpdateContext& context,
                                                                                      const FoundUpdate& found,
                                                                                      DownloadProgress on_chunk) {
  // The job owns copies of the updater pointer and the update, so it does not rely on the caller's
  // objects while it runs on a pool thread.
  auto downloaded = co_await runtime::run_blocking(
      context.pool, runtime::CancellationToken(),
      [updater = found.updater, update = found.update, on_chunk = std::move(on_chunk)](const runtime::CancellationToken&) {
        return updater->download(update, on_chunk);
      });
  // A job the pool did not complete counts as a download failure, because nothing was verified.
  if (!downloaded) co_return std::unexpected(UpdateError{UpdateErrorKind::Download, blocking_failure(downloaded.error(), "the download")});
  if (!*downloaded) {
    const auto& failure = downloaded->error();
    co_return std::unexpected(
        UpdateError{failure.signature ? UpdateErrorKind::SignatureVerification : UpdateErrorKind::Download, failure.text});
  }
  co_return std::move(**downloaded);
}

boost::asio::awaitable<std::expected<void, std::string>> install_update(const UpdateContext& context) {
  // Asked again here, before the slot is touched, so a refused install leaves a pending update
  // where it is.
  if (auto reason = update_disabled_reason(context.verification, context.distribution)) {
    co_return std::unexpected(std::string(*reason == UpdateDisabledReason::MigrationVerification
                                              ? kMigrationInProgress
                                              : kVeyraInstallsUpdates));
  }
  // Out of the slot whatever happens next: another install needs another check.
  auto pending = context.pending.take();
  if (!pending) co_return std::unexpected(std::string(kNoPendingUpdate));
  context.log.append(kScope, "installing update version " + pending->update.version);

  // The empty callback means no progress is reported. The agent is still running at this point, so
  // a failed download or signature costs the user nothing.
  auto downloaded = co_await download(context, *pending, {});
  if (!downloaded) co_return std::unexpected(downloaded.error().text());
  // A reference, not a copy: the span passed on points into downloaded, which lives in this
  // coroutine until the install has finished.
  const auto& bytes = *downloaded;
  auto& updater = pending->updater;
  const Update& update = pending->update;
  if (auto installed = co_await install_stopping_services(context.services, *updater, update, bytes); !installed) {
    co_return std::unexpected(UpdateError{UpdateErrorKind::Installation, installed.error()}.text());
  }
  // Reached only with an updater whose install returns on success; one that ends the process does
  // not get here.
  context.log.append(kScope, "update installed; restarting app");
  // The slot was emptied by take(), but a check could have filled it again while the download was
  // awaited.
  context.pending.replace(std::nullopt);
  if (context.restart) context.restart();
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, std::string>> install_stopping_services(
    const services::ServiceRuntime& services, Updater& updater, const Update& update,
    std::span<const std::uint8_t> bytes) {
  // Held to the end: no start, supervision restart or other install overlaps.
  auto start_guard = co_await services.start_lock().lock();
  // If the agent cannot be stopped, the installer is not tried and no recovery is attempted. The
  // lock is released on return.
  if (auto suspended = services.suspend_for_update(); !suspended) co_return std::unexpected(suspended.error());
  auto installed = updater.install(update, bytes);
  if (installed) co_return std::expected<void, std::string>();
  // Copied out first so that the install's error stays at the front: a failed recovery is appended
  // to it and does not replace it.
  std::string result = installed.error();
  // Awaited with the start lock still held, so no other start can come between the failed install
  // and the agent's return.
  if (auto restored = co_await services.restore_after_update(); !restored) {
    result += "; service recovery failed: " + restored.error();
  }
  co_return std::unexpected(std::move(result));
}

}  // namespace launcher::updates
