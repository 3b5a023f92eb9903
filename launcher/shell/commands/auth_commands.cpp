/*
 * Carries a page's sign-in calls to the auth code and brings the answers back. Signing in hands
 * the auth code a shell object whose window callbacks post tasks to the window thread, while
 * refresh and revoke run their requests on app.pool. The address in app.desktop.pending_sign_in
 * links the calls: reopening and showing the sign-in window need it to be set. Tasks and callbacks
 * hold ShellApp by reference, so it must outlive them.
 */
#include "launcher/shell/commands/auth_commands.hpp"

#include <functional>
#include <optional>

#include "launcher/auth/callback_request.hpp"
#include "launcher/net/url.hpp"
#include "launcher/shell/commands/simple_commands.hpp"
#include "runtime/async/oneshot.hpp"

namespace launcher::shell::commands {
namespace {

using nlohmann::ordered_json;

// `fn` on the window thread; nothing when the loop ended before it ran.
template <class T>
boost::asio::awaitable<std::optional<T>> on_window_thread(ShellApp& app, std::function<T()> fn) {
  // The one-shot takes the result from the window thread back to this coroutine. A std::function
  // needs a copyable callable, hence the sender behind a shared_ptr.
  auto [sender, receiver] = runtime::async::OneShot<T>::make();
  app.windows.post([fn = std::move(fn), sender = std::make_shared<decltype(sender)>(std::move(sender))] {
    sender->send(fn());
  });
  co_return co_await receiver.receive();
}

// Sorted keys, as the page expects of every answer of these commands.
CommandResult sorted(const nlohmann::json& value) { return ordered_json::parse(value.dump()); }

CommandResult from_answer(auth::TokenAnswer answer) {
  if (!answer) return std::unexpected(answer.error());
  return sorted(*answer);
}

ordered_json success() { return ordered_json{{"success", true}}; }

// Must run on the window thread, as it calls the window host directly. The pending address is read
// first, so without one an open sign-in window is not raised either. Each failure gives the same
// kErrorFallback text.
std::expected<void, std::string> show_or_create(ShellApp& app) {
  const auto fallback = std::unexpected(std::string(auth::kErrorFallback));
  const auto url = app.desktop.pending_sign_in->url();
  if (!url) return fallback;
  const std::string label(kAuthenticationLabel);
  if (app.windows.has_window(label)) {
    app.windows.show(label);
    app.windows.focus(label);
    return {};
  }
  if (!net::Url::parse(*url)) return fallback;
  ExternalWindowSpec spec{.label = label, .url = *url, .title = "Orvalinde Launcher", .width = 960, .height = 720};
  if (!app.windows.create_external_window(spec)) return fallback;
  return {};
}

class ShellSignIn final : public auth::SignInShell {
 public:
  explicit ShellSignIn(ShellApp& app) : app_(app) {}

  // The text is copied into the payload, since the view may end before the task runs. With no
  // target the event goes to each window that is not external.
  void status(std::string_view text) override {
    app_.windows.post([&windows = app_.windows, payload = nlohmann::json(std::string(text))] {
      windows.emit("auth:status", payload, std::nullopt);
    });
  }
  std::expected<void, std::string> open_browser(const std::string& url) override {
    return app_.open_with_shell ? app_.open_with_shell(url) : std::unexpected(std::string("no handler"));
  }
  // Two failures become one error here: an empty optional (the task never ran) and an error from
  // show_or_create itself.
  boost::asio::awaitable<std::expected<void, std::string>> open_in_app() override {
    auto shown = co_await on_window_thread<std::expected<void, std::string>>(app_, [&app = app_] {
      return show_or_create(app);
    });
    co_return shown.value_or(std::unexpected(std::string(auth::kErrorFallback)));
  }
  // The window is looked up inside the task, because the user may close it before the task runs. A
  // window already gone is no error.
  void close_in_app() override {
    app_.windows.post([&windows = app_.windows] {
      if (windows.has_window(kAuthenticationLabel)) (void)windows.close(kAuthenticationLabel);
    });
  }
  std::optional<std::string> device_identity() override {
    return app_.device_identity ? app_.device_identity() : std::nullopt;
  }

 private:
  ShellApp& app_;
};

}  // namespace

boost::asio::awaitable<CommandResult> auth_sign_in(ShellApp& app, auth::SignInMode mode) {
  // Lives in the coroutine frame until sign_in has finished, so the auth code may call back into
  // it for the whole wait.
  ShellSignIn shell(app);
  co_return from_answer(co_await auth::sign_in(app.sign_in, *app.desktop.pending_sign_in, shell, *app.pool, mode));
}

// A blank token is rejected here, without a request.
boost::asio::awaitable<CommandResult> auth_refresh(ShellApp& app, std::string refresh_token) {
  if (trim_white_space(refresh_token).empty()) co_return std::unexpected(std::string(auth::kErrorRefreshRejected));
  co_return from_answer(co_await auth::off_runtime(*app.pool, [&config = app.sign_in, token = std::move(refresh_token)] {
    return auth::refresh_tokens(config, token);
  }));
}

// Unlike in auth_refresh, a blank token is an ordinary answer with success false, not a rejection.
// Its keys are written in sorted order by hand, as it does not pass through sorted().
boost::asio::awaitable<CommandResult> auth_revoke(ShellApp& app, std::string access_token) {
  if (trim_white_space(access_token).empty()) {
    co_return ordered_json{{"message", "No token to revoke."}, {"success", false}};
  }
  co_return from_answer(co_await auth::off_runtime(*app.pool, [&config = app.sign_in, token = std::move(access_token)] {
    return auth::revoke_token(config, token);
  }));
}

// No pending address is an ordinary answer with success false. A missing opener, a failing one and
// an ended loop all reject with kErrorNetwork.
boost::asio::awaitable<CommandResult> auth_reopen(ShellApp& app) {
  const auto url = app.desktop.pending_sign_in->url();
  if (!url) co_return ordered_json{{"message", "No login in progress."}, {"success", false}};
  auto opened = co_await on_window_thread<bool>(app, [&app, target = *url] {
    return app.open_with_shell && app.open_with_shell(target).has_value();
  });
  if (!opened.value_or(false)) co_return std::unexpected(std::string(auth::kErrorNetwork));
  co_return success();
}

boost::asio::awaitable<CommandResult> auth_open_in_app(ShellApp& app) {
  auto shown = co_await on_window_thread<std::expected<void, std::string>>(app, [&app] { return show_or_create(app); });
  if (!shown || !*shown) co_return std::unexpected(std::string(auth::kErrorFallback));
  co_return success();
}

}  // namespace launcher::shell::commands
