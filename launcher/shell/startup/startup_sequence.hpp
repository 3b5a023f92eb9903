#pragma once
// The start-up sequence: splash window, the wait for its page, the update
// step, the main window, the agent prestart, the verification run's Services
// check, and the one hand-over from the splash to the main window (when the
// main window is created and its page called signal_ready, or the renderer
// watchdog gave up). One task on the launcher's asynchronous runtime; every
// window request goes to the event loop's thread.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "launcher/shell/shell_app.hpp"

namespace launcher::shell::startup {

inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kMainLabel = "main";

// Clears the flags and spawns run_startup; the task is not kept.
void start(ShellApp& app);

boost::asio::awaitable<void> run_startup(ShellApp& app, bool show_splash);

// On the event loop's thread. The splash window of the fixed table, or the
// existing one; the main window from the context's "main" configuration.
std::expected<void, std::string> create_splash_window(ShellApp& app);
std::expected<void, std::string> create_main_window(ShellApp& app);

// The GPU rule: only the JSON boolean false in the settings turns it off.
bool hardware_acceleration_disabled(const nlohmann::json& settings);

// Splash events; each does nothing without a splash window (any thread).
void emit_splash_state(ShellApp& app, const std::string& text);
void emit_splash_version(ShellApp& app);
void emit_splash_progress(ShellApp& app, int percent);
void emit_splash_error(ShellApp& app);

// The hand-over's window requests (show and focus main, destroy splash).
void hand_over(ShellApp& app);
// signal_ready's part of the hand-shake.
void on_renderer_ready(ShellApp& app);

}  // namespace launcher::shell::startup
