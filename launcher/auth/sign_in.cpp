/*
 * Runs one browser sign-in from fresh secrets to the token answer. sign_in starts the loopback
 * listener, opens an address that points back to it, suspends until the callback arrives and then
 * trades the code for tokens through off_runtime, which keeps the blocking request off the event
 * loop. The pending slot holds the opened address during the wait, and the shell shows progress.
 * Most failures end the coroutine early with an error code.
 */
#include "launcher/auth/sign_in.hpp"

#include "launcher/auth/callback_listener.hpp"
#include "launcher/auth/pkce.hpp"
#include "runtime/run_blocking.hpp"

namespace launcher::auth {
namespace {

std::unexpected<std::string> sign_in_failure(std::string_view code) { return std::unexpected(std::string(code)); }

}  // namespace

// The request gets a new cancellation token and does not look at it, so once started it runs to
// its own end. No result from the pool is reported as a network error.
boost::asio::awaitable<TokenAnswer> off_runtime(runtime::BlockingPool& pool, std::function<TokenAnswer()> request) {
  auto done = co_await runtime::run_blocking(pool, runtime::CancellationToken(),
                                             [request = std::move(request)](const runtime::CancellationToken&) {
                                               return request();
                                             });
  if (!done) co_return sign_in_failure(kErrorNetwork);
  co_return std::move(*done);
}

boost::asio::awaitable<TokenAnswer> sign_in(const AuthConfig& config, PendingSignIn& pending, SignInShell& shell,
                                            runtime::BlockingPool& pool, SignInMode mode) {
  // 1-3. Settings, the secrets of this sign-in.
  const auto settings = api_base_url(config);
  const auto web_base = web_base_url(settings.api_base, config.web_site_fallback);
  shell.status("Starting PKCE login...");
  // 32 bytes encode to 43 characters, the shortest verifier that PKCE allows.
  auto verifier = random_base64url(32);
  auto state = random_base64url(16);
  if (!verifier || !state) co_return sign_in_failure(kErrorNetwork);
  const auto challenge = code_challenge(*verifier);

  // 4-6. The listener and the address to open.
  auto listener = bind_callback_listener(*state, {config.listener_deadline, config.connection_read_limit});
  if (!listener) co_return sign_in_failure(kErrorNetwork);
  auto authorize = authorize_url(settings, listener->redirect_uri, challenge, *state);
  if (!authorize) co_return sign_in_failure(kErrorFallback);
  std::string target = *authorize;
  if (mode == SignInMode::Register) {
    auto registration = register_url(web_base, *authorize);
    if (!registration) co_return sign_in_failure(kErrorFallback);
    target = *registration;
  }

  // 7-10. The browser, else the launcher's own window.
  pending.store(target);
  shell.status("Opening browser for login...");
  if (!shell.open_browser(target)) {
    if (auto shown = co_await shell.open_in_app(); !shown) co_return std::unexpected(shown.error());
  }
  shell.status("Waiting for login...");

  // 11-14. The callback, bounded by the listener's own deadline.
  auto received = co_await listener->result.receive();
  shell.close_in_app();
  pending.clear();
  // Two layers can fail: no value from the channel at all counts as a network error, while a
  // delivered error is the listener's own code and is passed on unchanged.
  if (!received) co_return sign_in_failure(kErrorNetwork);
  if (!*received) co_return std::unexpected(received->error());

  // 15-21. The code exchange.
  shell.status("Exchanging code for token...");
  // The redirect address must be the same one that the authorize request named, and the verifier
  // the one behind its challenge, or the exchange is refused.
  CodeExchange exchange{.code = std::move(**received),
                        .redirect_uri = listener->redirect_uri,
                        .verifier = std::move(*verifier),
                        .seed = shell.device_identity()};
  // config is captured by reference and must stay alive until the request has finished on the
  // pool; the settings and the exchange belong to the closure.
  auto answer = co_await off_runtime(pool, [&config, settings, exchange = std::move(exchange)] {
    return exchange_code(config, settings, exchange);
  });
  if (!answer) co_return answer;
  shell.status("Login complete.");
  pending.clear();
  co_return answer;
}

}  // namespace launcher::auth
