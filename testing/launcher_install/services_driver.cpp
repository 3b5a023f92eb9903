// launcher_services_driver: the launcher's agent supervision and self-update
// without a window, for tests. Installed under the name "orvalinde launcher"
// (the only image the agent's guard accepts). With the single argument
// --duskline-lifetime-guard it is the guard child. Otherwise it reads
// {"call":"<command>"} lines (get_services_api_url, restart_services,
// get_services_api_token, check_update, install_update) and writes one
// {"answer":...} or {"reject":"..."} line per call, and
// {"event":"services:status","payload":...} lines as the runtime reports;
// the end of its input stops the agent. A successful install_update ends the
// process with exit code 0 once the installer has started.

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "launcher/core/config/launcher_config.hpp"
#include "launcher/core/desktop_log/desktop_log.hpp"
#include "launcher/core/distribution/distribution.hpp"
#include "launcher/core/environment.hpp"
#include "launcher/core/migration/verification.hpp"
#include "launcher/core/paths/launcher_paths.hpp"
#include "launcher/services/linux/lifetime_guard.hpp"
#include "launcher/services/linux/linux_service_environment.hpp"
#include "launcher/services/linux/url_file.hpp"
#include "launcher/services/service_runtime.hpp"
#include "launcher/updates/update_commands.hpp"
#include "launcher/updates/update_manifest.hpp"
#include "runtime/blocking_pool.hpp"

namespace {

// Keeps an answer and a status event from mixing within a line when they come from different
// threads.
std::mutex out_lock;

// dump() escapes newlines inside strings, so one object is one line. The flush of std::endl
// matters because standard output is normally a pipe here, where a buffered line would leave the
// reader waiting.
void emit_line(const nlohmann::ordered_json& line) {
  std::lock_guard lock(out_lock);
  std::cout << line.dump() << std::endl;
}

}  // namespace

// The main thread reads requests and hands each one as a coroutine to the io threads, then blocks
// on its future. Calls therefore run one at a time and are answered in the order they were read,
// while status events may appear between them.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Has to come first: the guard child must leave before the code below starts threads or reads
  // standard input.
  if (auto code = launcher::services::run_lifetime_guard(args)) return *code;

  auto environment = launcher::Environment::of_process();
  const auto loaded = launcher::config::load_config(environment);
  // Warnings go to standard error, as standard output carries only protocol lines.
  if (loaded.warning) std::fprintf(stderr, "%s\n", loaded.warning->c_str());
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto url_directory = launcher::services::url_directory(environment.env);
  // Checked before any thread exists, so this return leaves nothing to join.
  if (!url_directory) {
    std::fprintf(stderr, "launcher_services_driver: %s\n", url_directory.error().c_str());
    return 1;
  }

  boost::asio::io_context io;
  // Without this guard io.run() would return as soon as it found no work, and the futures of later
  // calls would never be fulfilled.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  launcher::services::ServiceRuntime services(std::make_shared<launcher::services::LinuxServiceEnvironment>(
      io, ec ? std::filesystem::path() : self, loaded.config.elevation_helper));

  const launcher::desktop_log::DesktopLog log(environment);
  const launcher::migration::Verification verification;
  launcher::updates::PendingUpdate pending;
  runtime::BlockingPool pool(2);
  const auto& config = loaded.config;
  launcher::updates::UpdateContext updates{
      .verification = verification,
      .distribution = launcher::distribution::detect(environment, log),
      .log = log,
      .endpoint = config.update_endpoint,
      .make_updater = launcher::updates::https_updater_factory(
          config, environment.known_folder(platform::KnownFolder::Temp),
          [&services, &log] {
            // A failed shutdown is logged here and not reported to whoever calls the hook.
            if (auto stopped = services.shutdown(); !stopped) log.append("services", stopped.error());
          },
          [] {
            // std::_Exit runs no destructors or exit handlers and need not flush streams, so both
            // kinds of output are flushed by hand before it.
            std::cout.flush();
            std::fflush(nullptr);
            std::_Exit(0);
          }),
      .pending = pending,
      .services = services,
      .pool = pool,
      .restart = {},
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    // With exceptions off, bad JSON yields a discarded value that is not an object. It then passes
    // through the same path as an unknown command and gets a reject line, so the caller still
    // receives one answer per line.
    auto request = nlohmann::json::parse(line, nullptr, false);
    const std::string call = request.is_object() && request.contains("call") && request["call"].is_string()
                                 ? request["call"].get<std::string>()
                                 : std::string();
    // Set before the call is dispatched, so that reports made during the first call already have a
    // listener.
    services.set_status_listener([](const launcher::services::RuntimeStatus& status) {
      emit_line({{"event", "services:status"}, {"payload", status.payload()}});
    });
    const auto executable = launcher::paths::agent_executable(environment);
    std::expected<std::string, std::string> result;
    // Both commands share one coroutine and answer with its string; only the last argument, true
    // for restart_services, tells them apart.
    if (call == "get_services_api_url" || call == "restart_services") {
      result = boost::asio::co_spawn(io, services.ensure_running(executable, *url_directory, call == "restart_services"),
                                     boost::asio::use_future)
                   .get();
    } else if (call == "get_services_api_token") {
      result = boost::asio::co_spawn(io, services.ensure_running_token(executable, *url_directory),
                                     boost::asio::use_future)
                   .get();
    } else if (call == "check_update") {
      // The answer is a status object rather than a string, so this branch writes its own line and
      // skips the common ending below.
      auto status = boost::asio::co_spawn(io, launcher::updates::check_update(updates), boost::asio::use_future).get();
      emit_line(status ? nlohmann::ordered_json{{"answer", *status}} : nlohmann::ordered_json{{"reject", status.error()}});
      continue;
    } else if (call == "install_update") {
      // The null answer is written only when the coroutine returns success to this loop; the exit
      // hook above ends the process without coming back here.
      auto installed = boost::asio::co_spawn(io, launcher::updates::install_update(updates), boost::asio::use_future).get();
      emit_line(installed ? nlohmann::ordered_json{{"answer", nullptr}} : nlohmann::ordered_json{{"reject", installed.error()}});
      continue;
    } else {
      result = std::unexpected("Command " + call + " not found");
    }
    if (result) {
      emit_line({{"answer", *result}});
    } else {
      emit_line({{"reject", result.error()}});
    }
  }
  int code = 0;
  // The services were built on io, so they are shut down while its threads still run. A failure
  // turns the exit code into 1, which a test can read from wait.
  if (auto stopped = services.shutdown(); !stopped) {
    std::fprintf(stderr, "[services] stopping the agent failed: %s\n", stopped.error().c_str());
    code = 1;
  }
  // stop() makes run() return even if handlers remain. The joins must follow, since destroying a
  // joinable std::thread terminates the program.
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return code;
}
