#include "launcher/app/launcher_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "launcher/context/application_context.hpp"
#include "launcher/auth/auth_settings.hpp"
#include "launcher/core/config/launcher_config.hpp"
#include "launcher/core/desktop_log/desktop_log.hpp"
#include "launcher/core/distribution/distribution.hpp"
#include "launcher/core/environment.hpp"
#include "launcher/core/legacy_storage/import.hpp"
#include "launcher/core/migration/result_file.hpp"
#include "launcher/core/migration/verification.hpp"
#include "launcher/core/paths/launcher_paths.hpp"
#include "launcher/core/paths/settings.hpp"
#include "launcher/hardware/identity.hpp"
#include "launcher/services/linux/linux_service_environment.hpp"
#include "launcher/services/linux/url_file.hpp"
#include "launcher/services/service_runtime.hpp"
#include "launcher/shell/bridge/dispatcher.hpp"
#include "launcher/shell/gtk/gtk_window_host.hpp"
#include "launcher/shell/gtk/open_with_shell.hpp"
#include "launcher/shell/single_instance.hpp"
#include "launcher/shell/startup/startup_sequence.hpp"
#include "launcher/shell/startup/update_step.hpp"
#include "launcher/updates/update_commands.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::app {

namespace {

constexpr int kFatal = 101;

// Lets a WebDriver client drive the main window's page. Only a test that
// starts the launcher passes it: nothing a page sends reaches the command line.
constexpr std::string_view kAutomationSwitch = "--automation";

// The panic hook's target: set once before the hook is installed, read by
// the hook on whichever thread fails. Process-wide by nature, like the hook.
const desktop_log::DesktopLog* panic_log = nullptr;
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void panic_hook() {
  std::string text = "terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      text = std::string("terminate called after an exception: ") + error.what();
    } catch (...) {
      text = "terminate called after an exception of unknown type";
    }
  }
  if (panic_log != nullptr) panic_log->append("panic", text);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void fatal(const desktop_log::DesktopLog* log, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (log != nullptr) log->append("panic", text);
}

// Builds the context on a thread with an 8 MiB stack, as the generated
// tables are deep; an error text when the thread cannot be made.
std::expected<std::unique_ptr<orvalinde_launcher::ApplicationContext>, std::string> build_context() {
  struct Job {
    std::unique_ptr<orvalinde_launcher::ApplicationContext> context;
    bool failed = false;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          job->context = std::make_unique<orvalinde_launcher::ApplicationContext>(orvalinde_launcher::context());
        } catch (...) {
          job->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) +
                           " (os error " + std::to_string(rc) + ")");
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) return std::unexpected(std::string());
  return std::move(job.context);
}

std::filesystem::path self_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

// Stops the agent and runs this program again with the same arguments;
// never returns.
[[noreturn]] void restart_self(const std::vector<std::string>& args, const desktop_log::DesktopLog& log,
                               const std::function<void()>& stop_agent) {
  stop_agent();
  const auto self = self_executable();
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(self.c_str(), argv.data());
  fatal(&log, "restarting the launcher failed: " + std::string(std::strerror(errno)));
  std::_Exit(kFatal);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const Environment environment = Environment::of_process();

  // 1. The verification options, before anything can reach the desktop log.
  const std::vector<std::string> options(args.begin() + (args.empty() ? 0 : 1), args.end());
  const auto temp_dir = environment.known_folder(platform::KnownFolder::Temp);
  auto verification_read = migration::Verification::from_args(options, temp_dir.string(),
                                                              platform::paths::Flavour::Posix, migration::write_result);
  if (!verification_read) {
    std::fprintf(stderr, "invalid migration verification request: %s\n", verification_read.error().c_str());
    return kFatal;
  }
  migration::Verification verification = std::move(*verification_read);

  // 2. The panic hook.
  const desktop_log::DesktopLog log(environment);
  panic_log = &log;
  previous_terminate = std::set_terminate(panic_hook);

  // 3. The application context.
  auto built = build_context();
  if (!built) {
    if (built.error().empty()) {
      std::fprintf(stderr, "the generated application context failed during creation\n");
    } else {
      fatal(&log, built.error());
    }
    return kFatal;
  }
  const auto& context = **built;

  // 4, 5. The start lines.
  log.append("startup", "starting Orvalinde Launcher " + context.config.version.text());
  const std::string runtime_version = shell::gtk::GtkWindowHost::runtime_version();
  if (!runtime_version.empty()) {
    log.append("webview2", "Runtime version: " + runtime_version);
  } else {
    log.append("webview2", "Runtime discovery failed: no web view runtime");
  }

  const bool automation = std::ranges::find(options, kAutomationSwitch) != options.end();
  if (automation) log.append("startup", "automation allowed (--automation): a WebDriver client may drive the main window");

  // 6. The distribution marker and the built-in settings file beside us.
  const auto distribution = distribution::detect(environment, log);
  const auto loaded = config::load_config(environment);
  if (loaded.warning) log.append("startup", *loaded.warning);

  // 7. The display and the single-instance guard (a second instance ends here).
  if (!shell::gtk::GtkWindowHost::initialise_display()) {
    fatal(&log, "building the application failed: cannot open the display");
    return kFatal;
  }
  const auto runtime_dir = services::url_directory(environment.env);
  std::error_code cwd_error;
  const auto cwd = std::filesystem::current_path(cwd_error);
  auto instance = shell::acquire_instance(
      shell::instance_socket_name(context.config.identifier, runtime_dir.value_or(temp_dir)),
      shell::InstanceMessage{options, cwd_error ? std::string() : cwd.string()});
  if (!instance) {
    fatal(&log, "building the application failed: " + instance.error());
    return kFatal;
  }
  if (!*instance) return 0;

  // 8. The runtime and the agent's owner.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  const unsigned count = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });
  auto stop_workers = [&] {
    work.reset();
    io.stop();
    for (auto& worker : workers) worker.join();
    workers.clear();
  };

  shell::DesktopState desktop{services::ServiceRuntime(std::make_shared<services::LinuxServiceEnvironment>(
      io, self_executable(), loaded.config.elevation_helper))};
  shell::StartupState startup;
  paths::SettingsStore settings(environment);

  // The self-update: the start-up step and the two commands share one slot,
  // one updater factory and the agent's runtime.
  runtime::BlockingPool pool(4);
  updates::PendingUpdate pending;
  auto stop_agent = [&desktop, &log] {
    if (auto stopped = desktop.service_runtime.shutdown(); !stopped) log.append("services", stopped.error());
  };
  const updates::UpdateContext update_context{
      .verification = verification,
      .distribution = distribution,
      .log = log,
      .endpoint = loaded.config.update_endpoint,
      .make_updater = updates::https_updater_factory(loaded.config, temp_dir, stop_agent),
      .pending = pending,
      .services = desktop.service_runtime,
      .pool = pool,
      // Runs only when an install returned instead of ending the process.
      .restart = [&args, &log, stop_agent] { restart_self(args, log, stop_agent); },
  };
  shell::UpdaterSteps update_steps(update_context);

  shell::gtk::HostOptions host_options;
  host_options.context = &context;
  host_options.data_directory = paths::local_app_data(environment) / context.config.identifier;
  host_options.open_with_shell = shell::gtk::open_with_shell;
  host_options.extra_script = extra_page_script();
  host_options.trusted_ca_file = loaded.config.trusted_ca_file;
  if (automation) host_options.automation_window = std::string(shell::startup::kMainLabel);
  shell::gtk::GtkWindowHost host(std::move(host_options));

  // 9. The managed state, in one handle.
  shell::ShellApp app{.context = context,
                      .environment = environment,
                      .log = log,
                      .settings = settings,
                      .verification = verification,
                      .distribution = distribution,
                      .desktop = desktop,
                      .startup = startup,
                      .io = io,
                      .windows = host,
                      .open_with_shell = shell::gtk::open_with_shell,
                      .check_health = services::probe_health,
                      .url_directory = runtime_dir,
                      .updater = &update_steps,
                      .updates = &update_context,
                      .timings = {},
                      .sign_in = auth::AuthConfig::from(loaded.config),
                      .device_identity = hardware::collect_identity,
                      .pool = &pool};

  // 10. The dispatcher.
  shell::Dispatcher dispatcher(app);
  host.set_dispatcher(&dispatcher);

  desktop.service_runtime.set_status_listener([&host](const services::RuntimeStatus& status) {
    host.post([&host, payload = nlohmann::json(status.payload())] { host.emit("services:status", payload, std::nullopt); });
  });

  // The exit events stop the agent; a failure is logged and the exit goes on.
  auto shutdown = [&](std::string_view scope_text) {
    if (auto stopped = desktop.service_runtime.shutdown(); !stopped) {
      log.append("services", std::string(scope_text) + stopped.error());
    }
  };
  host.set_exit_handler([&] { shutdown("shutdown failed: "); });

  // A later instance brings our window to the front.
  const shell::SingleInstance& guard = **instance;
  host.watch_readable(guard.fd(), [&guard, &host] {
    if (!guard.accept_one()) return;
    const std::string_view target = host.has_window(shell::startup::kSplashLabel) ? shell::startup::kSplashLabel
                                                                                   : shell::startup::kMainLabel;
    if (!host.has_window(target)) return;
    host.unminimize(target);
    host.show(target);
    host.focus(target);
  });

  // 11. The set-up action, once the loop runs.
  int setup_code = 0;
  host.post([&] {
    if (auto imported = legacy_storage::run_preference_import(settings, log, verification); !imported) {
      fatal(&log, "the set-up failed: " + imported.error());
      setup_code = kFatal;
      host.request_exit(kFatal);
      return;
    }
    shell::startup::start(app);
  });

  // 12, 13. The event loop.
  int code = host.run();
  host.drain();
  // The sequence's waits end, and its tasks with them, before the runtime
  // stops; a check or download of the update step may still hold a worker.
  startup.stop();
  shutdown("shutdown failed: ");
  (void)startup.drain(std::chrono::seconds(2));
  desktop.service_runtime.clear_status_listener();
  stop_workers();
  panic_log = nullptr;
  return setup_code != 0 ? setup_code : code;
}

}  // namespace launcher::app
