#pragma once
// The launcher's application handle: the context it was built with, its
// managed state (DesktopState, Verification, Distribution, StartupState) and
// the facilities commands and the start-up sequence use. Created once in the
// program's run() and alive until the process ends; never replaced.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "launcher/auth/auth_settings.hpp"
#include "launcher/auth/pending_sign_in.hpp"
#include "launcher/context/application_context.hpp"
#include "launcher/core/desktop_log/desktop_log.hpp"
#include "launcher/core/distribution/distribution.hpp"
#include "launcher/core/environment.hpp"
#include "launcher/core/migration/verification.hpp"
#include "launcher/core/paths/settings.hpp"
#include "launcher/paypal/checkout.hpp"
#include "launcher/services/service_runtime.hpp"
#include "launcher/shell/startup/startup_state.hpp"
#include "launcher/shell/startup/update_step.hpp"
#include "launcher/shell/window_host.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::shell {

struct DesktopState {
  // Thread-safe in itself; copies share one runtime.
  services::ServiceRuntime service_runtime;
  // The address of the sign-in waiting for its callback.
  std::shared_ptr<auth::PendingSignIn> pending_sign_in = std::make_shared<auth::PendingSignIn>();
  // The PayPal checkout waiting for the browser's return, at most one.
  paypal::CheckoutState paypal_checkout{};
};

// Opens a web address, a folder or a file with the desktop's default
// handler; the error is "shell_execute_failed:<n>".
using ShellOpener = std::function<std::expected<void, std::string>(const std::string& target)>;

// One probe of the agent's health route with the run's token and a limit.
using HealthCheck = std::function<bool(const std::string& api_base_url, const std::string& token,
                                       std::chrono::milliseconds limit)>;

struct StartupTimings {
  std::chrono::milliseconds splash_wait{3000};
  std::chrono::milliseconds renderer_watchdog{15000};
};

struct ShellApp {
  const orvalinde_launcher::ApplicationContext& context;
  const Environment& environment;
  const desktop_log::DesktopLog& log;
  paths::SettingsStore& settings;
  migration::Verification& verification;
  distribution::Distribution distribution;
  DesktopState& desktop;
  StartupState& startup;
  boost::asio::io_context& io;
  WindowHost& windows;
  ShellOpener open_with_shell;
  HealthCheck check_health;
  // Where the agent writes its URL file, or why no folder serves.
  std::expected<std::filesystem::path, std::string> url_directory;
  // The self-update's steps at start-up, and what its commands work with;
  // null where a build (or a test) carries none.
  StartupUpdater* updater = nullptr;
  const updates::UpdateContext* updates = nullptr;
  StartupTimings timings;
  // The sign-in service's settings, and the device identity it is sent
  // (none: no identity goes with the sign-in).
  auth::AuthConfig sign_in;
  std::function<std::optional<std::string>()> device_identity;
  // Where blocking requests of the commands run.
  runtime::BlockingPool* pool = nullptr;

  std::string version() const { return context.config.version.text(); }
};

}  // namespace launcher::shell
