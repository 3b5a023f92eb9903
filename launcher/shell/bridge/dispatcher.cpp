/*
 * Holds the table of commands that a page can call by name, and runs calls against it. invoke
 * finds the row, wraps the JSON arguments in a CommandArgs, and either runs a synchronous body and
 * answers before returning, or starts a coroutine on the app's io context that answers once the
 * body ends. Bodies read their arguments first, so a rejected one ends the call before its work
 * starts; they then hand over to other modules and return JSON or an error text. The ShellApp is
 * shared by reference throughout and must outlive the running coroutines.
 */
#include "launcher/shell/bridge/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "launcher/core/install_policy/install_policy.hpp"
#include "launcher/core/legacy_storage/import.hpp"
#include "launcher/core/migration/commands.hpp"
#include "launcher/core/paths/launcher_paths.hpp"
#include "launcher/shell/bridge/command_args.hpp"
#include "launcher/shell/commands/auth_commands.hpp"
#include "launcher/shell/commands/simple_commands.hpp"
#include "launcher/shell/startup/startup_sequence.hpp"

namespace launcher::shell {

namespace {

using nlohmann::json;
using SyncBody = std::function<CommandResult(ShellApp&, const CommandArgs&, const std::string& window)>;
using AsyncBody =
    std::function<boost::asio::awaitable<CommandResult>(ShellApp&, const CommandArgs&, const std::string& window)>;

// One row of the table, with exactly one of `sync` and `async` set. The extra nullptr in
// asynchronous rows selects the three-argument constructor, so the choice does not rest on what a
// lambda returns. commands() and invoke both tell the two kinds apart by testing `sync`.
struct Command {
  Command(std::string_view n, SyncBody body) : name(n), sync(std::move(body)) {}
  Command(std::string_view n, std::nullptr_t, AsyncBody body) : name(n), async(std::move(body)) {}
  // A view, not a copy, so it must refer to text that outlives the table; the rows use string
  // literals.
  std::string_view name;
  SyncBody sync;
  AsyncBody async;
};

// Unwraps one argument, or returns its rejection from the enclosing body.
#define ORV_ARG(var, expr)                                     \
  auto var##_arg = (expr);                                     \
  if (!var##_arg) return std::unexpected(var##_arg.error());   \
  auto var = std::move(*var##_arg)

// The same for asynchronous bodies, where a plain return is not allowed. Either macro expands to
// several statements and declares two names, such as `token_arg` and `token`, so it cannot be the
// body of an if without braces, nor be used twice for one name in a scope.
#define ORV_CO_ARG(var, expr)                                  \
  auto var##_arg = (expr);                                     \
  if (!var##_arg) co_return std::unexpected(var##_arg.error()); \
  auto var = std::move(*var##_arg)

CommandResult null_result() { return json(nullptr); }

// Success without a value is answered as JSON null, and an error text is passed on unchanged.
CommandResult from_void(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(done.error());
  return json(nullptr);
}

json optional_path(const std::optional<std::string>& path) { return path ? json(*path) : json(nullptr); }

// A picker's start folder: the value as written when its trimmed text is not empty.
std::optional<std::string> start_folder(const std::optional<std::string>& default_path) {
  // Trimming serves only this test: " /a " is returned with its blanks, while "  " counts as no
  // folder.
  if (!default_path || commands::trim_white_space(*default_path).empty()) return std::nullopt;
  return default_path;
}

// Shared by get_services_api_url and restart_services, which differ only in `restart`. Without a
// URL folder it fails at once, before the service runtime is asked for anything.
boost::asio::awaitable<CommandResult> services_url(ShellApp& app, bool restart) {
  if (!app.url_directory) co_return std::unexpected(std::string("elevation_failed"));
  auto url = co_await app.desktop.service_runtime.ensure_running(paths::agent_executable(app.environment),
                                                                 *app.url_directory, restart);
  if (!url) co_return std::unexpected(url.error());
  co_return json(*url);
}

// The self-update's commands, where this build carries it.
boost::asio::awaitable<CommandResult> check_update(ShellApp& app) {
  // Gives the text of an unknown command although the row exists. invoke has returned true by
  // then, so the refusal reaches the page through respond.
  if (app.updates == nullptr) co_return std::unexpected(command_not_found("check_update"));
  auto status = co_await updates::check_update(*app.updates);
  if (!status) co_return std::unexpected(status.error());
  co_return std::move(*status);
}

boost::asio::awaitable<CommandResult> install_update(ShellApp& app) {
  if (app.updates == nullptr) co_return std::unexpected(command_not_found("install_update"));
  auto installed = co_await updates::install_update(*app.updates);
  if (!installed) co_return std::unexpected(installed.error());
  co_return json(nullptr);
}

// The rows are built on the first call and stay unchanged until the program ends, so iterators and
// references into the vector remain valid between calls.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"get_version", [](ShellApp& app, const CommandArgs&, const std::string&) -> CommandResult {
         return json(app.version());
       }},
      // The platform this build runs on, in the interface's own names.
      {"get_platform", [](ShellApp&, const CommandArgs&, const std::string&) -> CommandResult { return json("linux"); }},
      {"get_app_path",
       [](ShellApp& app, const CommandArgs&, const std::string&) { return commands::get_app_path(app.environment); }},
      {"minimize_window",
       [](ShellApp& app, const CommandArgs&, const std::string& window) {
         // Acts on the window label that came with the call; the arguments cannot name another
         // window.
         return from_void(app.windows.minimize(window));
       }},
      {"close_window",
       [](ShellApp& app, const CommandArgs&, const std::string& window) {
         return from_void(app.windows.close(window));
       }},
      {"open_directory_dialog",
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> CommandResult {
         // `options` may be missing or null here and is then treated like a record without a path,
         // whereas pick_path requires the record.
         ORV_ARG(options, args.open_directory_options("options"));
         // A pick that yields no path is answered with null, not with an error.
         return optional_path(app.windows.pick(PickKind::Directory,
                                               start_folder(options ? options->default_path : std::nullopt)));
       }},
      {"pick_path",
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> CommandResult {
         ORV_ARG(options, args.path_pick_options("options"));
         PickKind kind;
         if (options.kind == "file") {
           kind = PickKind::File;
         } else if (options.kind == "directory") {
           kind = PickKind::Directory;
         } else {
           // Any other kind opens no dialog and succeeds with null, the same answer as a pick that
           // yields no path.
           return json(nullptr);
         }
         return optional_path(app.windows.pick(kind, start_folder(options.default_path)));
       }},
      {"get_desktop_logs_path",
       [](ShellApp& app, const CommandArgs&, const std::string&) { return commands::get_desktop_logs_path(app.log); }},
      {"get_agent_logs_path",
       [](ShellApp& app, const CommandArgs&, const std::string&) {
         return commands::get_agent_logs_path(app.environment);
       }},
      {"open_external",
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> CommandResult {
         ORV_ARG(target, args.text("targetUrl"));
         // The return value is sent as a successful answer, so a page has to look at the value and
         // not only at whether the call was rejected.
         return json(commands::open_external(target, app.open_with_shell));
       }},
      {"open_path",
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> CommandResult {
         ORV_ARG(target, args.text("targetPath"));
         return json(commands::open_path(target, app.open_with_shell));
       }},
      {"read_text_file",
       [](ShellApp&, const CommandArgs& args, const std::string&) -> CommandResult {
         // An empty list passes this check, so the file functions can be called without any
         // segments.
         ORV_ARG(segments, args.texts("segments"));
         return commands::read_text_file(segments);
       }},
      {"check_file_exists",
       [](ShellApp&, const CommandArgs& args, const std::string&) -> CommandResult {
         ORV_ARG(segments, args.texts("segments"));
         return json(commands::check_file_exists(segments));
       }},
      {"append_desktop_log",
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> CommandResult {
         ORV_ARG(scope, args.text("scope"));
         // Both arguments are read before the append, so a bad `message` leaves no entry behind.
         ORV_ARG(message, args.text("message"));
         app.log.append(scope, message);
         return null_result();
       }},
      {"signal_ready",
       [](ShellApp& app, const CommandArgs& args, const std::string& window) -> CommandResult {
         ORV_ARG(status, args.renderer_status("status"));
         // Comes before any recording, so a call from another window can neither change the
         // verification state nor move the startup on.
         if (window != startup::kMainLabel) return std::unexpected(std::string("renderer_identity_invalid"));
         auto reported = status == RendererStatus::Error
                             ? app.verification.record_failure()
                             : app.verification.record_verified(migration::VerificationStep::Renderer);
         // Runs after the outcome is recorded, for both statuses, and even when the recording
         // itself failed. That failure is kept in `reported` and returned to the page afterwards.
         startup::on_renderer_ready(app);
         return from_void(reported);
       }},
      {"splash_ready",
       [](ShellApp& app, const CommandArgs&, const std::string&) {
         app.startup.mark_splash_ready();
         return null_result();
       }},
      {"splash_retry",
       [](ShellApp& app, const CommandArgs&, const std::string&) {
         app.startup.wake_retry();
         return null_result();
       }},
      {"splash_quit",
       [](ShellApp& app, const CommandArgs&, const std::string&) {
         app.windows.request_exit(0);
         return null_result();
       }},
      {"get_settings", [](ShellApp& app, const CommandArgs&, const std::string&) -> CommandResult {
         return app.settings.read();
       }},
      {"set_settings",
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> CommandResult {
         // Taken as it is, whatever its JSON type; judging the content is left to merge.
         ORV_ARG(partial, args.any("partial"));
         return app.settings.merge(partial);
       }},
      {"open_client_new_config_path",
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> CommandResult {
         // Either value may be missing or null and is then handed on as an empty optional.
         ORV_ARG(install_root, args.optional_text("installRoot"));
         ORV_ARG(profile, args.optional_text("productProfile"));
         return commands::open_client_new_config_path(app.environment, install_root, profile, app.open_with_shell);
       }},
      {"resolve_install_directory",
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> CommandResult {
         ORV_ARG(requested, args.text("requestedPath"));
         ORV_ARG(slug, args.text("productSlug"));
         return install_policy::resolve_install_directory_command(app.environment, app.distribution, requested, slug);
       }},
      {"get_default_install_directory",
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> CommandResult {
         ORV_ARG(slug, args.text("productSlug"));
         auto folder = install_policy::get_default_install_directory_command(app.environment, app.distribution, slug);
         if (!folder) return std::unexpected(folder.error());
         return json(*folder);
       }},
      {"get_legacy_oauth_migration",
       [](ShellApp& app, const CommandArgs&, const std::string&) {
         return legacy_storage::get_legacy_oauth_migration(app.environment);
       }},
      {"complete_legacy_oauth_migration",
       [](ShellApp& app, const CommandArgs&, const std::string&) {
         return legacy_storage::complete_legacy_oauth_migration(app.environment, app.verification);
       }},
      {"migration_failed",
       [](ShellApp& app, const CommandArgs&, const std::string&) {
         return migration::migration_failed(app.verification);
       }},
      {"confirm_migration_authentication",
       [](ShellApp& app, const CommandArgs& args, const std::string& window) -> CommandResult {
         // The bridge and the migration module each have their own RegistryStatus. The value is
         // mapped by name, since a cast would depend on both enums listing their members in the
         // same order.
         ORV_ARG(status, args.registry_status("status"));
         return migration::confirm_migration_authentication(
             app.verification, window,
             status == RegistryStatus::Authenticated ? migration::RegistryStatus::Authenticated
                                                     : migration::RegistryStatus::SignedOut);
       }},
      {"get_services_api_url", nullptr,
       [](ShellApp& app, const CommandArgs&, const std::string&) { return services_url(app, false); }},
      {"restart_services", nullptr,
       [](ShellApp& app, const CommandArgs&, const std::string&) { return services_url(app, true); }},
      {"check_update", nullptr, [](ShellApp& app, const CommandArgs&, const std::string&) { return check_update(app); }},
      {"install_update", nullptr,
       [](ShellApp& app, const CommandArgs&, const std::string&) { return install_update(app); }},
      {"auth_login", nullptr,
       [](ShellApp& app, const CommandArgs&, const std::string&) {
         // auth_login and auth_register share one flow and differ only in this mode.
         return commands::auth_sign_in(app, auth::SignInMode::Login);
       }},
      {"auth_register", nullptr,
       [](ShellApp& app, const CommandArgs&, const std::string&) {
         return commands::auth_sign_in(app, auth::SignInMode::Register);
       }},
      {"auth_refresh", nullptr,
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> boost::asio::awaitable<CommandResult> {
         // `args` is a reference that must hold across the awaits; the coroutine started by invoke
         // owns the object until this body is done.
         ORV_CO_ARG(token, args.text("refreshToken"));
         co_return co_await commands::auth_refresh(app, std::move(token));
       }},
      {"auth_revoke", nullptr,
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> boost::asio::awaitable<CommandResult> {
         ORV_CO_ARG(token, args.text("accessToken"));
         co_return co_await commands::auth_revoke(app, std::move(token));
       }},
      {"auth_reopen", nullptr, [](ShellApp& app, const CommandArgs&, const std::string&) { return commands::auth_reopen(app); }},
      {"auth_open_in_app", nullptr,
       [](ShellApp& app, const CommandArgs&, const std::string&) { return commands::auth_open_in_app(app); }},
      {"paypal_prepare_checkout", nullptr,
       [](ShellApp& app, const CommandArgs&, const std::string&) -> boost::asio::awaitable<CommandResult> {
         auto& windows = app.windows;
         // The event callback captures `windows` by reference, which means the app's own object
         // and not this local name. If it runs after the body has ended it still works, as long as
         // the app is alive.
         auto prepared = paypal::prepare_checkout(
             app.io, app.desktop.paypal_checkout.slot,
             [&windows](const paypal::CheckoutEvent& event) {
               // The event is copied into the posted closure, because the reference need not
               // outlast the callback while the closure may run later.
               windows.post([&windows, payload = event] {
                 // Addressed to the main window, whichever window asked for the checkout.
                 windows.emit("paypal:checkout", payload, std::string(startup::kMainLabel));
               });
             },
             app.desktop.paypal_checkout.limits);
         if (!prepared) co_return std::unexpected(prepared.error());
         co_return std::move(*prepared);
       }},
      {"paypal_abort_checkout", nullptr,
       [](ShellApp& app, const CommandArgs& args, const std::string&) -> boost::asio::awaitable<CommandResult> {
         // A missing or null `attemptId` reaches abort_checkout as an empty optional. The answer
         // is null in every case where the argument is accepted.
         ORV_CO_ARG(attempt, args.optional_text("attemptId"));
         paypal::abort_checkout(*app.desktop.paypal_checkout.slot, attempt);
         co_return json(nullptr);
       }},
      // The agent's per-run credential goes to the main window's page only.
      {"get_services_api_token", nullptr,
       [](ShellApp& app, const CommandArgs&, const std::string& window) -> boost::asio::awaitable<CommandResult> {
         // Checked first, so a call from another window is turned away before the service runtime
         // is involved.
         if (window != startup::kMainLabel) co_return std::unexpected(std::string("renderer_identity_invalid"));
         if (!app.url_directory) co_return std::unexpected(std::string("elevation_failed"));
         auto token = co_await app.desktop.service_runtime.ensure_running_token(
             paths::agent_executable(app.environment), *app.url_directory);
         if (!token) co_return std::unexpected(token.error());
         co_return json(*token);
       }},
  };
  return commands;
}

}  // namespace

// invoke does not use this text for an unknown name: it returns false and leaves the answer to its
// caller.
std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Derived once from the table, in table order, with the same test on `sync` that invoke makes, so
// a listed mode matches the way the command is run.
const std::vector<std::pair<std::string_view, CommandMode>>& Dispatcher::commands() {
  static const auto list = [] {
    std::vector<std::pair<std::string_view, CommandMode>> out;
    for (const auto& command : table()) {
      out.emplace_back(command.name, command.sync ? CommandMode::Sync : CommandMode::Async);
    }
    return out;
  }();
  return list;
}

// Returns false for an unknown name without having called respond. True means only that the call
// was taken: the result may be an error, and for an asynchronous command it may arrive after this
// returns.
bool Dispatcher::invoke(CommandCall call) {
  const auto& commands = table();
  // A linear search in which the first match wins, so a second row with the same name would never
  // run.
  const auto it = std::ranges::find(commands, std::string_view(call.name), &Command::name);
  if (it == commands.end()) return false;
  CommandArgs args(call.name, std::move(call.args));
  if (it->sync) {
    // The body runs on the calling thread, which is held until the body and respond have finished.
    call.respond(it->sync(app_, args, call.window_label));
    return true;
  }
  // `call` and `args` are gone once invoke returns, so the coroutine's closure owns the body,
  // arguments, window label and responder; the body takes arguments and label by reference and
  // needs them through all its awaits. Only the app is borrowed.
  boost::asio::co_spawn(
      app_.io,
      [&app = app_, body = it->async, args = std::move(args), window = std::move(call.window_label),
       respond = std::move(call.respond)]() -> boost::asio::awaitable<void> {
        // The spawn is detached, so nobody waits for its completion and respond is the only way
        // for the result to get back.
        respond(co_await body(app, args, window));
      },
      boost::asio::detached);
  return true;
}

}  // namespace launcher::shell
