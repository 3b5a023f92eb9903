/*
 * Checks once that a process id belongs to the launcher, then waits on that process and ends the
 * agent when the wait completes. watch_launcher runs initial_checks, which yields either an exit
 * status or an owned process handle; a status goes straight to exit_after_delay, a handle becomes
 * an Asio descriptor for the coroutine to await. Status 1 marks a failed check, status 0 a
 * launcher that is already gone or leaves later.
 */
#include "duskline/launcher_guard/launcher_guard.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process_text.hpp"
#include "runtime/log.hpp"

namespace duskline::launcher_guard {
namespace {
constexpr std::string_view kTarget = "duskline::launcher_guard";
constexpr std::string_view kLauncherName = "orvalinde launcher";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Only the name is folded to lower case, so kLauncherName must itself stay lower case. "Orvalinde
// Launcher.exe" has 22 characters, loses 4 and matches the 18 of the constant; with ".EXE" nothing
// is cut and the length test fails.
bool is_launcher_image_name(std::string_view name) {
  if (name.ends_with(".exe")) name.remove_suffix(4);
  if (name.size() != kLauncherName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(name[i]) != kLauncherName[i]) return false;
  }
  return true;
}

InitialCheck initial_checks(std::uint32_t launcher_pid, const std::string& token, ProcessOpener open_process) {
  using runtime::log::field;
  if (token.empty()) {
    runtime::log::warn(kTarget, "empty launcher token, exiting");
    return ExitWith{1};
  }
  auto found = open_process(launcher_pid);
  if (!found) {
    runtime::log::warn(kTarget, "cannot query the launcher process, exiting",
                       {field("launcher_pid", launcher_pid), field("error", found.error().to_string())});
    return ExitWith{1};
  }
  // A lookup that worked but found no process is an ordinary end with status 0, unlike the failed
  // lookup above.
  if (!found->has_value()) {
    runtime::log::info(kTarget, "launcher process not found, shutting down", {field("launcher_pid", launcher_pid)});
    return ExitWith{0};
  }
  auto& process = **found;
  const auto name = platform::utf8_lossy(process.image_name);
  if (!is_launcher_image_name(name)) {
    runtime::log::warn(kTarget, "launcher PID does not belong to the launcher, exiting",
                       {field("launcher_pid", launcher_pid), field("launcher_name", name)});
    return ExitWith{1};
  }
  runtime::log::info(kTarget, "launcher guard active", {field("launcher_pid", launcher_pid)});
  // The handle comes from the same lookup as the checked name, so the later wait concerns that
  // very process and needs no second lookup by id.
  return std::move(process.handle);
}

void exit_after_delay(int status) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // _Exit runs no destructors and no atexit handlers, so log lines still queued reach the file
  // only if another thread writes them during the pause above.
  std::_Exit(status);
}

boost::asio::awaitable<void> watch_launcher(std::uint32_t launcher_pid, std::string token) {
  auto checked = initial_checks(launcher_pid, token);
  // exit_after_delay does not return, so the std::get below is reached only when the variant holds
  // a handle.
  if (auto* exit = std::get_if<ExitWith>(&checked)) exit_after_delay(exit->status);
  auto handle = std::move(std::get<platform::ProcessHandle>(checked));
  // The pidfd turns readable when the launcher's process ends; a process
  // that reuses the id later is never seen through it.
  boost::asio::posix::stream_descriptor pidfd(co_await boost::asio::this_coro::executor, handle.release());
  for (;;) {
    boost::system::error_code ec;
    // redirect_error delivers a failure in ec instead of throwing, which lets the shutdown case be
    // told from a real wait error.
    co_await pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) co_return;  // the runtime is shutting down
    // A wait that fails cannot see the launcher any more: that counts as the
    // launcher having gone, like a process list that cannot be read.
    if (ec) runtime::log::debug(kTarget, "waiting on the launcher process failed", {runtime::log::field("error", ec.message())});
    runtime::log::info(kTarget, "launcher exited, shutting down", {runtime::log::field("launcher_pid", launcher_pid)});
    exit_after_delay(0);
  }
}

}  // namespace duskline::launcher_guard
