/*
 * Runs the agent from its first log event to the end of serving. async_main creates the token slot
 * and starts logging, then awaits run, which works through numbered steps and stops at the first
 * that fails. Failures travel as runtime::Error values: chain_line flattens one for the log, while
 * error_report lays the same chain out for standard error. worker_count stands apart from this
 * path, as its result is needed before the worker threads exist.
 */
#include "duskline/main/run.hpp"

#include <charconv>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "duskline/api/router.hpp"
#include "duskline/background_download/supervisor.hpp"
#include "duskline/cli/cli.hpp"
#include "duskline/config/sidecar_config.hpp"
#include "duskline/launcher_guard/launcher_guard.hpp"
#include "duskline/main/logging_seam.hpp"
#include "duskline/main/shutdown_signal.hpp"
#include "duskline/runtime_environment/runtime_environment.hpp"
#include "duskline/server/url_file.hpp"
#include "duskline/state/app_state.hpp"
#include "duskline/version_monitor/monitor.hpp"
#include "platform/process_text.hpp"
#include "runtime/async/task.hpp"
#include "runtime/log.hpp"

namespace duskline::main {
namespace {
constexpr std::string_view kTarget = "duskline";
}

std::string chain_line(const runtime::Error& error) {
  std::string out;
  for (const auto& layer : error.chain()) {
    if (!out.empty()) out += ": ";
    out += layer;
  }
  return out;
}

std::string error_report(const runtime::Error& error) {
  const auto chain = error.chain();
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      // A single cause stands alone, while several are numbered from 0: layers a, b, c print "0:
      // b" and "1: c" below "Error: a".
      out += chain.size() > 2 ? fmt::format("    {}: {}\n", i - 1, chain[i]) : fmt::format("    {}\n", chain[i]);
    }
  }
  return out;
}

runtime::Result<std::size_t> worker_count(const platform::EnvLookup& env) {
  if (auto value = env(kWorkerCountVariable)) {
    std::size_t n = 0;
    const auto* end = value->data() + value->size();
    const auto [ptr, ec] = std::from_chars(value->data(), end, n);
    // from_chars stops at the first character that is no digit, so "4x" leaves ptr short of end
    // and is refused; "+4" and a number too large for size_t fail through ec.
    if (value->empty() || ec != std::errc{} || ptr != end || n == 0)
      return std::unexpected(runtime::Error(
          "invalid_argument", fmt::format("{} must be a whole number greater than 0, not \"{}\"", kWorkerCountVariable,
                                          platform::utf8_lossy(*value))));
    return n;
  }
  // hardware_concurrency may return 0 when the count is unknown, and an io_context without threads
  // would never run the main coroutine.
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// Holds ctx by reference across its suspensions, so the caller must keep it alive until the result
// is in.
boost::asio::awaitable<runtime::Result<void>> run(RunContext& ctx, std::shared_ptr<registry_client::RegistryTokenSlot> slot) {
  using runtime::log::field;
  // 1. Announce the start, the token's value masked.
  runtime::log::info(kTarget, "starting", {field("args", cli::format_list(cli::redacted_args(ctx.args)))});
  // 2. The environment probe only logs.
  runtime_environment::detect();
  // 3. The command line.
  auto parsed = cli::parse(ctx.args);
  if (!parsed) {
    runtime::log::error(kTarget, "failed to parse CLI arguments", {field("e", parsed.error())});
    co_return std::unexpected(runtime::Error("invalid_argument", parsed.error()).with_context("parsing CLI arguments"));
  }
  auto cli = std::move(*parsed);
  // Precedes the guard and the steps after it, so that what they log already has the token masked.
  ctx.mask->add(cli.token);
  // 4. From here on the guard may end the process at any moment.
  boost::asio::co_spawn(ctx.io, launcher_guard::watch_launcher(cli.launcher_pid, cli.token), boost::asio::detached);
  // 5, 6. Configuration and shared state.
  auto config = config::SidecarConfig::defaults(ctx.env);
  auto state = co_await state::AppState::create(std::move(config), slot, ctx.pool);
  if (!state) co_return std::unexpected(std::move(state.error()).with_context("initializing app state"));
  // 7. The background download supervisor and the version monitor, for
  //    the agent's whole life (both end with the run).
  runtime::CancellationToken runtime_end;
  // Declared before the tasks start so that its destructor cancels them on every way out below: a
  // failed bind, a failed URL file or a normal end.
  struct EndOfRun {
    runtime::CancellationToken token;
    ~EndOfRun() { token.cancel(); }
  } end_of_run{runtime_end};
  runtime::async::co_spawn(ctx.io,
                           background_download::supervise(
                               *state, background_download::agent_environment(*state, ctx.pool, ctx.io.get_executor()), runtime_end),
                           boost::asio::detached);
  runtime::async::co_spawn(ctx.io, version_monitor::monitor_loop({*state, &ctx.pool}, runtime_end), boost::asio::detached);
  // 8, 9. The listener.
  ShutdownSignal shutdown(ctx.io);  // registered before the launcher can see the URL file
  // The port is read back from the bound listener, so binding has to come before the URL file can
  // be written.
  auto server = server::LoopbackServer::bind(ctx.io, ctx.server_settings, cli.token);
  if (!server) co_return std::unexpected(std::move(server.error()).with_context("binding sidecar listener"));
  auto port = (*server)->local_port();
  if (!port) co_return std::unexpected(std::move(port.error()).with_context("reading listener address"));
  // 10, 11. Publish the address.
  const auto api_base_url = fmt::format("http://127.0.0.1:{}", *port);
  if (auto written = server::write_url_file(cli.url_file, server::url_file_content(api_base_url)); !written)
    co_return std::unexpected(std::move(written.error()));
  runtime::log::info(kTarget, "sidecar ready", {field("api_base_url", api_base_url)});
  // 12, 13. Route and serve.
  auto router = api::build_router(*state, ctx.pool);
  // Suspends until serving ends; shutdown is a local of this coroutine and so outlives the wait it
  // hands out.
  auto served = co_await (*server)->serve(std::move(router), shutdown.wait());
  if (!served) co_return std::unexpected(std::move(served.error()).with_context("running sidecar server"));
  co_return runtime::Result<void>{};
}

boost::asio::awaitable<runtime::Result<void>> async_main(RunContext& ctx) {
  auto slot = std::make_shared<registry_client::RegistryTokenSlot>(ctx.mask);
  // An error here returns before run and is not logged by this function; the caller alone gets it.
  auto guard = init_agent_logging(ctx, slot);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto result = co_await run(ctx, slot);
  if (!result)
    runtime::log::error(kTarget, "duskline exited with error", {runtime::log::field("error", chain_line(result.error()))});
  // Follows the error event so that it is logged while the guard is still held.
  guard->release();
  co_return result;
}

}  // namespace duskline::main
