/*
 * Runs the launcher's start as one coroutine, run_startup, with a second one, renderer_watchdog,
 * for a main page that stays silent. Window work is posted to the event loop: on_main suspends
 * until it has a result, while the emit functions and hand_over only queue a request and look the
 * window up when it runs. The flags in `app.startup` decide when hand_over happens, so the page's
 * signal and the end of the sequence may come in either order. Cancelling the `stopping` token
 * ends the waits, and the coroutines then return early.
 */
#include "launcher/shell/startup/startup_sequence.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "launcher/core/migration/install_inventory.hpp"
#include "launcher/core/paths/launcher_paths.hpp"
#include "launcher/updates/update_manifest.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/async/race.hpp"

namespace launcher::shell::startup {

namespace {

using runtime::async::Completion;

// Runs `fn` on the event loop's thread and waits for its value; nothing
// once the application ends (the loop may never run it then).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_main(ShellApp& app, F fn) {
  using T = std::optional<std::invoke_result_t<F&>>;
  // Held by shared_ptr because the posted closure and the stop callback may both run after this
  // coroutine has moved on. The outer optional is empty only when the application is stopping; a
  // failure of `fn` itself, such as a window that can't be made, sits inside the value. Callers
  // therefore test the outer level first and the inner one second.
  auto done = std::make_shared<Completion<T>>();
  app.windows.post([done, fn = std::move(fn)]() mutable { done->set(fn()); });
  auto on_stop = app.startup.stopping().on_cancel([done] { done->set(std::nullopt); });
  co_return co_await Completion<T>::wait(done);
}

// Every request of the sequence that has no answer.
void on_main_later(WindowHost& host, std::function<void()> fn) { host.post(std::move(fn)); }

// Asked before the step, where a disabled updater skips it altogether, and again at the start of
// each round, so the answer is not carried over from one retry to the next.
bool update_enabled(const ShellApp& app) {
  return !updates::update_disabled_reason(app.verification, app.distribution).has_value();
}

// A log that can't be written is reported and the update step carries on.
void write_update_line(ShellApp& app, std::string_view message) {
  if (auto written = app.log.write_line("startup-update", message); !written) app.log.report_failure(written.error());
}

// The update step; true when the sequence may go on with the main window,
// false once the application ends.
boost::asio::awaitable<bool> update_step(ShellApp& app) {
  // Each round is a whole attempt: check, download, install. A failure shows its error on the
  // splash and waits for a retry, which starts again from the check; nothing downloaded is kept
  // between rounds.
  for (;;) {
    write_update_line(app, "Checking for updates");
    emit_splash_state(app, "Checking for updates...");
    emit_splash_progress(app, 0);
    if (!update_enabled(app)) {
      app.log.append("startup-update", "No update available; launching");
      emit_splash_state(app, "Launching...");
      co_return true;
    }
    // Collects the failures of all three stages in one place: `co_return` leaves only this inner
    // coroutine, with an empty optional for "no error". The closure is a temporary that lives
    // until the whole `co_await` expression ends, so its reference captures stay valid across the
    // suspensions.
    auto error = co_await [&]() -> boost::asio::awaitable<std::optional<updates::UpdateError>> {
      auto found = co_await app.updater->check();
      // Two levels: a missing outer value is a failed check, an empty inner one means that the
      // check worked and found no update.
      if (!found) co_return found.error();
      if (!*found) {
        app.log.append("startup-update", "No update available; launching");
        emit_splash_state(app, "Launching...");
        co_return std::nullopt;
      }
      // Moved into this coroutine's frame, which keeps the update, and the `version` reference
      // into it, alive through the download and the install.
      const updates::FoundUpdate update = std::move(**found);
      const std::string& version = update.update.version;
      app.log.append("startup-update", "Downloading update v" + version);
      emit_splash_state(app, "Update found: v" + version);
      // Told on the download's thread, one chunk after another.
      std::uint64_t total = 0;
      auto downloaded = co_await app.updater->download(update, [&](std::uint64_t chunk, std::uint64_t length) {
        // Saturates instead of wrapping: with `total` at UINT64_MAX - 5 and a chunk of 10, the
        // test holds and the total stays at UINT64_MAX, so the percentage can't drop back.
        total = total > UINT64_MAX - chunk ? UINT64_MAX : total + chunk;
        const int percent = download_percent(total, length);
        // Works from the download's thread because the emit functions only post to the event loop;
        // the text is copied into the posted closure.
        emit_splash_state(app, fmt::format("Downloading update... {}%", percent));
        emit_splash_progress(app, percent);
      });
      if (!downloaded) co_return downloaded.error();
      app.log.append("startup-update", "Installing update v" + version);
      emit_splash_state(app, "Installing update: v" + version);
      // Install gets a view of the bytes, not a copy; `downloaded` stays in this frame until the
      // call has finished.
      auto installed = co_await app.updater->install(update, *downloaded);
      if (!installed) co_return installed.error();
      // The install returned instead of ending the process: start again.
      co_await on_main(app, [&app] {
        // Runs on the event loop's thread, and the wait around it keeps restart() from being
        // called while the request is still queued.
        if (app.windows.has_window(kSplashLabel)) app.windows.destroy(kSplashLabel);
        return true;
      });
      app.updater->restart();
      co_return std::nullopt;
    }();
    // No error covers both an absent update and an install followed by a restart() that came back;
    // either way the main window is next.
    if (!error) co_return true;
    app.log.append("startup-update", "Update failed: " + error->text());
    emit_splash_state(app, std::string(updates::kind_text(error->kind)));
    emit_splash_error(app);
    // A retry that arrives before this registration is not lost, since wake_retry() uses
    // notify_one(), which keeps one wake-up for a later waiter.
    auto waiter = app.startup.retry_notifier().register_waiter();
    if (co_await waiter.wait(app.startup.stopping()) == runtime::async::Wake::Cancelled) co_return false;
  }
}

// The verification run's Services check with the prestart's address.
void services_check(ShellApp& app, const std::string& api_base_url, const std::string& token) {
  // The probe counts as failed when `check_health` is not set; testing it first avoids calling an
  // empty function.
  migration::run_services_check(
      app.verification,
      [&] { return app.check_health && app.check_health(api_base_url, token, std::chrono::seconds(5)); },
      migration::install_inventory_path(app.environment), platform::paths::Flavour::Posix);
}

// Spawned after main_window_created(), so when the time runs out without a signal the hand-over
// can go ahead at once. track() comes before the sleep so that drain() also counts a sleeping
// watchdog. A sleep cut short by `stopping` gives false and ends it without logging.
boost::asio::awaitable<void> renderer_watchdog(ShellApp& app) {
  auto running = app.startup.track();
  if (!co_await runtime::async::sleep_for(app.timings.renderer_watchdog, app.startup.stopping())) co_return;
  // The first callback runs under the state's non-recursive lock and must not call back into
  // `app.startup`; the second runs after the lock is released.
  app.startup.renderer_timed_out(
      [&] {
        app.log.append("startup", fmt::format("Renderer did not signal app:ready within {}ms; showing main window anyway.",
                                              app.timings.renderer_watchdog.count()));
      },
      [&] { hand_over(app); });
}

}  // namespace

// A missing key, null, 0 or the string "false" all leave acceleration on. Settings that are not a
// JSON object do too, because find() then returns end().
bool hardware_acceleration_disabled(const nlohmann::json& settings) {
  const auto it = settings.find("enableHardwareAcceleration");
  return it != settings.end() && it->is_boolean() && !it->get<bool>();
}

// An existing splash counts as success, so a repeated call doesn't make a second window.
std::expected<void, std::string> create_splash_window(ShellApp& app) {
  if (app.windows.has_window(kSplashLabel)) return {};
  WindowSpec spec;
  spec.label = kSplashLabel;
  spec.page = "splash.html";
  spec.title = "Orvalinde Launcher";
  spec.width = 300;
  spec.height = 400;
  spec.decorations = false;
  spec.resizable = false;
  spec.maximizable = false;
  spec.centred = true;
  spec.background = {18, 20, 22};
  spec.splash_bridge = true;
  // Read from the settings when the window is made, so each window follows the value current at
  // that moment.
  spec.disable_gpu = hardware_acceleration_disabled(app.settings.read());
  return app.windows.create_window(spec);
}

// Either failure, a missing configuration or a window that can't be made, comes back as text;
// run_startup treats both as fatal.
std::expected<void, std::string> create_main_window(ShellApp& app) {
  auto config = orvalinde_launcher::main_window(app.context.config);
  if (!config) return std::unexpected(config.error().message());
  const auto& main = **config;
  WindowSpec spec;
  spec.label = main.label;
  spec.page = main.page;
  spec.title = main.title;
  spec.width = main.size.width;
  spec.height = main.size.height;
  spec.decorations = main.decorations;
  spec.resizable = main.resizable;
  spec.maximizable = main.maximizable;
  spec.centred = main.centred;
  spec.background = {main.background.red, main.background.green, main.background.blue};
  spec.disable_gpu = hardware_acceleration_disabled(app.settings.read());
  if (auto made = app.windows.create_window(spec); !made) return made;
  // The title goes to kMainLabel, which hand_over also looks up, so the configured label has to
  // match it.
  return app.windows.set_title(kMainLabel, "Orvalinde Launcher");
}

// The text is captured by value because the closure runs later. The window is looked up inside the
// closure, not before posting, since the splash may be destroyed in between. `app` is captured by
// reference and must outlive the queued work.
void emit_splash_state(ShellApp& app, const std::string& text) {
  on_main_later(app.windows, [&app, text] {
    if (app.windows.has_window(kSplashLabel)) app.windows.emit("splash:state", text, std::nullopt);
  });
}

void emit_splash_version(ShellApp& app) {
  on_main_later(app.windows, [&app] {
    if (app.windows.has_window(kSplashLabel)) app.windows.emit("splash:version", app.version(), std::nullopt);
  });
}

void emit_splash_progress(ShellApp& app, int percent) {
  on_main_later(app.windows, [&app, percent] {
    if (app.windows.has_window(kSplashLabel)) app.windows.emit("splash:progress", percent, std::nullopt);
  });
}

void emit_splash_error(ShellApp& app) {
  on_main_later(app.windows, [&app] {
    if (app.windows.has_window(kSplashLabel)) app.windows.emit("splash:error", nullptr, std::nullopt);
  });
}

// Main is shown before the splash is destroyed, so a window stays on screen during the change.
// Both are looked up separately: a start without a splash still shows the main window.
void hand_over(ShellApp& app) {
  on_main_later(app.windows, [&app] {
    if (app.windows.has_window(kMainLabel)) {
      app.windows.show(kMainLabel);
      app.windows.focus(kMainLabel);
    }
    if (app.windows.has_window(kSplashLabel)) app.windows.destroy(kSplashLabel);
  });
}

// Hands over right away only when the sequence has already reached main_window_created(); before
// that it just records the signal, and the sequence does the hand-over later.
void on_renderer_ready(ShellApp& app) {
  app.startup.on_renderer_ready([&app] { hand_over(app); });
}

// The flags must be cleared before the spawn, since a reset during the run could wipe a ready
// signal. The task is detached, so the track() inside it is what lets drain() wait for its end.
void start(ShellApp& app) {
  app.startup.reset();
  boost::asio::co_spawn(app.io, run_startup(app, true), boost::asio::detached);
}

boost::asio::awaitable<void> run_startup(ShellApp& app, bool show_splash) {
  auto running = app.startup.track();
  const auto& stopping = app.startup.stopping();
  // 1. Splash.
  bool splash = false;
  if (show_splash) {
    // An empty result means stopping and ends the start. A splash that can't be made is only
    // logged; the start goes on without it, and without the update step, whose progress and retry
    // need that page.
    auto made = co_await on_main(app, [&app] { return create_splash_window(app); });
    if (!made) co_return;
    if (*made) {
      splash = true;
    } else {
      app.log.append("startup", "Failed to create splash window: " + made->error());
    }
  }

  // 2. Wait for the splash page (flag first: the notifier keeps nothing).
  if (splash && !app.startup.is_splash_ready()) {
    auto waiter = app.startup.splash_ready_notifier().register_waiter();
    // Tested again after registering: a signal between the first test and the registration sets
    // the flag but wakes nobody, and the wait would then last until the timeout. A later signal
    // finds the registered waiter.
    if (!app.startup.is_splash_ready()) {
      // Fires when the time runs out; cancelled as soon as the wait ends.
      const runtime::CancellationToken timeout = stopping.child();
      // The sleeper owns a copy of the token and its own track(), because it is detached and may
      // outlast this block. Cancelling the token ends the wait below.
      boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          [&app, timeout]() -> boost::asio::awaitable<void> {
            auto running = app.startup.track();
            co_await runtime::async::sleep_for(app.timings.splash_wait, timeout);
            timeout.cancel();
          },
          boost::asio::detached);
      const auto woke = co_await waiter.wait(timeout);
      timeout.cancel();
      // Must come before the timeout test: stopping cancels the child token as well, and the wait
      // would otherwise be logged as a splash that never signalled.
      if (stopping.is_cancelled()) co_return;
      if (woke == runtime::async::Wake::Cancelled) {
        app.log.append("startup", fmt::format("Splash did not signal ready within {}ms; continuing startup.",
                                              app.timings.splash_wait.count()));
      }
    }
  }

  // 3. Version, then show: the page is already listening.
  if (splash) {
    emit_splash_version(app);
    on_main_later(app.windows, [&app] { app.windows.show(kSplashLabel); });
  }

  // 4. Update step.
  if (splash && app.updater != nullptr && update_enabled(app) && !co_await update_step(app)) co_return;

  // 5. Main window.
  auto made_main = co_await on_main(app, [&app] { return create_main_window(app); });
  if (!made_main) co_return;
  auto& main = *made_main;
  // Without a main window there is nothing to hand over to, so the loop is asked to exit with code
  // 1.
  if (!main) {
    app.log.append("startup", "Failed to create main window: " + main.error());
    (void)app.verification.record_failure();
    app.windows.request_exit(1);
    co_return;
  }
  emit_splash_state(app, "Launching...");

  // 6. Agent prestart.
  auto executable = paths::agent_executable(app.environment);
  const auto url_directory = app.url_directory.value_or(std::filesystem::path());
  std::expected<std::string, std::string> started;
  // Without a folder for the URL file the agent is not started, and the error takes the same path
  // as a failed start.
  if (!app.url_directory) {
    started = std::unexpected(std::string("elevation_failed"));
    app.log.append("services", "no folder for the agent's URL file: " + app.url_directory.error());
  } else {
    started = co_await app.desktop.service_runtime.ensure_running_token(executable, url_directory);
  }
  if (stopping.is_cancelled()) co_return;
  // A failed prestart is logged and recorded but doesn't end the sequence; the main window is
  // still handed over.
  if (!started) {
    app.log.append("startup", "Duskline prestart failed: " + started.error());
    (void)app.verification.record_failure();
  } else if (app.verification.is_active()) {
    // 7. The verification run's Services check, with the running agent's address.
    auto url = co_await app.desktop.service_runtime.ensure_running(executable, url_directory, false);
    if (url) {
      services_check(app, *url, *started);
    } else {
      (void)app.verification.record_failure();
    }
  }

  // 8. Marked created: hands over at once when the page is already ready.
  app.startup.main_window_created([&app] { hand_over(app); });

  // 9. The renderer watchdog.
  boost::asio::co_spawn(app.io, renderer_watchdog(app), boost::asio::detached);
}

}  // namespace launcher::shell::startup
