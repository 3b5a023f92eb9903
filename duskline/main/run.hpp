#pragma once
// The agent's start-up sequence and the owner of its HTTP server: logs its
// start, probes the environment, parses the command line, starts the
// launcher guard, builds the shared state, binds the loopback listener,
// publishes the URL file and serves until the shutdown signal.

#include <memory>
#include <string>
#include <vector>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "runtime/log_secrets.hpp"
#include "duskline/server/loopback_server.hpp"
#include "duskline/registry_client/registry_token_slot.hpp"
#include "platform/known_folders.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/error.hpp"

namespace boost::asio {
class io_context;
}

namespace duskline::main {

struct RunContext {
  boost::asio::io_context& io;
  runtime::BlockingPool& pool;
  std::vector<std::string> args;  // the process's arguments, the program path first
  platform::EnvLookup env;
  std::shared_ptr<runtime::log::SecretMasker> mask;  // every secret the logs must never show
  server::ServerSettings server_settings;
};

boost::asio::awaitable<runtime::Result<void>> run(RunContext& context, std::shared_ptr<registry_client::RegistryTokenSlot> slot);

// Returns the start-up sequence's result; logs a failure once.
boost::asio::awaitable<runtime::Result<void>> async_main(RunContext& context);

// Worker threads: the worker-count variable when set (a whole number > 0),
// else the processor count, at least 1. An error names the variable.
inline constexpr const char* kWorkerCountVariable = "DUSKLINE_WORKER_THREADS";
runtime::Result<std::size_t> worker_count(const platform::EnvLookup& env);

// "a: b: c" — the chain on one line, the outermost context first.
std::string chain_line(const runtime::Error& error);
// The standard-error report: "Error: <outer>" and, with causes, "Caused by:".
std::string error_report(const runtime::Error& error);

}  // namespace duskline::main
