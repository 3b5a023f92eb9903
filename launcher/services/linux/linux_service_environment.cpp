/*
 * Starts the agent next to a guard child and ends it by letting the guard go. launch_agent spawns
 * the guard, passes its pid to the agent and returns both in a LinuxServiceProcess, whose stop
 * ends the guard first and then waits for the agent. Failures travel up as short code strings. The
 * environment's waits are coroutines: a blocking probe or a timer sets a shared Completion that
 * the coroutine awaits.
 */
#include "launcher/services/linux/linux_service_environment.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "launcher/net/http_client.hpp"
#include "launcher/services/linux/lifetime_guard.hpp"
#include "launcher/services/linux/url_file.hpp"
#include "runtime/async/completion.hpp"

namespace launcher::services {
namespace {

using namespace std::chrono_literals;
using platform::process::Child;

// The helper's verdict on its status descriptor: one line.
std::string read_status_line(int fd) {
  // Reads one byte at a time, up to a newline, the end, an error or 64 characters. A helper that
  // dies silently thus yields no text, which matches neither verdict.
  std::string line;
  char c = 0;
  while (line.size() < 64) {
    const auto n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace

// Closing the pipe ends the guard's read, so it normally exits by itself. The waits answer on two
// levels: an error means that waiting failed, an empty status that the guard still runs after the
// limit.
std::expected<void, std::string> stop_guard_child(Child& guard) {
  guard.close_stdin();
  auto status = guard.wait_for(1000ms);
  if (!status) return std::unexpected(std::string("process_wait_failed"));
  if (*status) return {};
  // A failed kill may just mean that the guard ended in the meantime, so its state decides: ended
  // is success, still running is process_stop_failed.
  if (!guard.kill()) {
    auto again = guard.try_wait();
    if (!again) return std::unexpected(std::string("process_wait_failed"));
    if (!*again) return std::unexpected(std::string("process_stop_failed"));
    return {};
  }
  status = guard.wait_for(1000ms);
  if (!status) return std::unexpected(std::string("process_wait_failed"));
  if (!*status) return std::unexpected(std::string("process_stop_timeout"));
  return {};
}

// True once the agent has ended; the guard's state plays no part.
std::expected<bool, std::string> LinuxServiceProcess::try_wait() {
  if (!agent_) return std::unexpected(std::string("elevation_failed"));
  auto status = agent_->try_wait();
  if (!status) return std::unexpected(std::string("process_wait_failed"));
  return status->has_value();
}

// The guard goes first because its end is the agent's signal to finish. If it cannot be stopped,
// the agent is not waited for. The limits add up to about seven seconds: 1 + 1 for the guard and 5
// for the agent.
std::expected<void, std::string> LinuxServiceProcess::stop() {
  if (auto stopped = stop_guard_child(guard_); !stopped) return stopped;
  if (!agent_) return std::unexpected(std::string("process_wait_failed"));
  auto status = agent_->wait_for(5000ms);
  if (!status) return std::unexpected(std::string("process_wait_failed"));
  if (!*status) return std::unexpected(std::string("process_stop_timeout"));
  return {};
}

// The guard has to start first, since its pid is one of the agent's arguments. Every failure after
// that stops it again before returning.
std::expected<std::unique_ptr<ServiceProcess>, std::string> launch_agent(const std::filesystem::path& launcher_executable,
                                                                         const std::string& elevation_helper,
                                                                         const ServiceLaunchRequest& request) {
  const std::string failed = "elevation_failed";
  if (launcher_executable.empty()) return std::unexpected(failed);
  platform::process::SpawnOptions guard_options;
  guard_options.program = launcher_executable;
  guard_options.args = {std::string(kLifetimeGuardFlag)};
  guard_options.pipe_stdin = true;
  auto guard = platform::process::spawn(guard_options);
  if (!guard) return std::unexpected(failed);

  // Despite the flag's name, this is the guard's pid, not that of the launcher.
  std::vector<std::string> agent_args{"--launcher-pid", std::to_string(guard->pid()), "--url-file",
                                      request.url_file.string()};
  platform::process::SpawnOptions agent_options;
  agent_options.extra_environment = {{"DUSKLINE_TOKEN", request.token}};
  agent_options.null_stderr = false;
  if (elevation_helper.empty()) {
    agent_options.program = request.executable;
    agent_options.args = agent_args;
    auto agent = platform::process::spawn(agent_options);
    if (!agent) {
      (void)stop_guard_child(*guard);
      return std::unexpected(failed);
    }
    return std::make_unique<LinuxServiceProcess>(std::move(*guard), std::move(*agent));
  }
  // <helper> --status-fd N -- <agent> <args>: the helper writes "granted" and
  // becomes the agent, or writes "declined" and ends.
  auto status_pipe = platform::process::make_pipe();
  if (!status_pipe) {
    (void)stop_guard_child(*guard);
    return std::unexpected(failed);
  }
  const auto [status_read, status_write] = *status_pipe;
  agent_options.program = elevation_helper;
  agent_options.args = {"--status-fd", std::to_string(status_write), "--", request.executable.string()};
  agent_options.args.insert(agent_options.args.end(), agent_args.begin(), agent_args.end());
  agent_options.inherit_fd = status_write;
  // Our copy of the write end is closed right after the spawn, whatever its result. While it
  // stayed open, the read below would never see the end of a helper that exits without a verdict.
  auto helper = platform::process::spawn(agent_options);
  ::close(status_write);
  if (!helper) {
    ::close(status_read);
    (void)stop_guard_child(*guard);
    return std::unexpected(failed);
  }
  // Blocks without a time limit until the helper writes its line or closes the pipe.
  const auto verdict = read_status_line(status_read);
  ::close(status_read);
  // The helper's process has become the agent by now, so its Child is kept as the agent's.
  if (verdict == "granted") return std::make_unique<LinuxServiceProcess>(std::move(*guard), std::move(*helper));
  (void)helper->wait_for(2000ms);
  (void)stop_guard_child(*guard);
  return std::unexpected(verdict == "declined" ? std::string("elevation_declined") : failed);
}

// No response at all, a timeout included, counts as unhealthy, just like a status outside 200 to
// 299.
bool probe_health(const std::string& api_base_url, const std::string& token, std::chrono::milliseconds limit) {
  net::HttpSettings settings;
  settings.timeout = limit;
  auto response = net::http_get(health_url(api_base_url), {"Authorization: Bearer " + token}, settings, false);
  return response && response->status >= 200 && response->status <= 299;
}

std::expected<std::unique_ptr<ServiceProcess>, std::string> LinuxServiceEnvironment::launch_elevated(
    const ServiceLaunchRequest& request) {
  return launch_agent(launcher_executable_, elevation_helper_, request);
}

std::optional<std::string> LinuxServiceEnvironment::read_api_base_url(const std::filesystem::path& url_file) {
  // The qualifier selects the free function; the bare name would find this method and call it
  // again.
  return services::read_api_base_url(url_file);
}

// The result is ignored, so a file that is already gone is no error.
void LinuxServiceEnvironment::remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// The request blocks, so it runs on the pool while the coroutine waits without holding an io
// thread. The task owns its url and token.
boost::asio::awaitable<bool> LinuxServiceEnvironment::check_health(std::string api_base_url, std::string token) {
  auto done = std::make_shared<runtime::async::Completion<bool>>();
  probes_.spawn([done, url = std::move(api_base_url), token = std::move(token)] {
    done->set(probe_health(url, token, 2000ms));
  });
  co_return co_await runtime::async::Completion<bool>::wait(done);
}

// True only if the whole duration passed without a cancellation.
boost::asio::awaitable<bool> LinuxServiceEnvironment::sleep(MonotonicClock::duration duration,
                                                            runtime::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return false;
  // A timer must not be used from two threads at once, and a cancellation may come from any
  // thread, so both the wait and the cancel go through this strand.
  auto strand = boost::asio::make_strand(io_);
  auto timer = std::make_shared<boost::asio::steady_timer>(strand, duration);
  auto done = std::make_shared<runtime::async::Completion<bool>>();
  boost::asio::post(strand, [timer, done] {
    timer->async_wait([done](const boost::system::error_code& ec) { done->set(!ec); });
  });
  bool elapsed = false;
  {
    // Registered after the wait was posted, so the strand runs async_wait before cancel; the other
    // way round, the cancel would find nothing to end. The waiter is released at once, without
    // waiting for the timer. The block ends the registration before the result is formed.
    auto on_cancel = cancel.on_cancel([timer, strand, done] {
      done->set(false);
      boost::asio::post(strand, [timer] { timer->cancel(); });
    });
    elapsed = co_await runtime::async::Completion<bool>::wait(done);
  }
  // The timer may expire just as the token is cancelled; the second check lets the cancellation
  // win.
  co_return elapsed && !cancel.is_cancelled();
}

// The token goes both to the task and into the returned SpawnedTask. The task runs detached, so
// its outcome is not reported here.
SpawnedTask LinuxServiceEnvironment::spawn(std::function<boost::asio::awaitable<void>(runtime::CancellationToken)> task) {
  runtime::CancellationToken token;
  boost::asio::co_spawn(io_, task(token), boost::asio::detached);
  return SpawnedTask(token);
}

}  // namespace launcher::services
