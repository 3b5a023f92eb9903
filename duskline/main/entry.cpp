// The agent's program entry: builds the runtime (worker threads and the
// blocking pool), runs the asynchronous main and turns its outcome into the
// exit status.

#include <cstdio>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/cli/cli.hpp"
#include "duskline/main/run.hpp"

namespace {
// The status of an abnormal end (the runtime could not be built).
constexpr int kAbnormalExit = 101;
}

int main(int argc, char** argv) {
  using namespace duskline;
  std::vector<std::string> args(argv, argv + argc);
  auto env = platform::process_environment();
  // The launcher hands its token over in the environment: a command line is
  // readable by every local user. Without --token the variable's value stands
  // in for it, so parsing, checks and masking treat both ways alike.
  if (cli::token_values(args).empty()) {
    if (auto token = env("DUSKLINE_TOKEN")) {
      args.emplace_back("--token");
      args.push_back(std::move(*token));
    }
  }
  auto workers = main::worker_count(env);
  if (!workers) {
    std::fprintf(stderr, "duskline: %s\n", workers.error().message().c_str());
    return kAbnormalExit;
  }
  auto mask = std::make_shared<runtime::log::SecretMasker>();
  for (auto& value : cli::token_values(args)) mask->add(value);

  boost::asio::io_context io(static_cast<int>(*workers));
  runtime::BlockingPool pool(runtime::BlockingPool::kDefaultMaxThreads);
  main::RunContext ctx{io, pool, args, env, mask, {}};
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < *workers; ++i) threads.emplace_back([&io] { io.run(); });
  auto outcome = boost::asio::co_spawn(io, main::async_main(ctx), boost::asio::use_future);
  auto result = outcome.get();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (result) return 0;
  std::fputs(mask->masked(main::error_report(result.error())).c_str(), stderr);
  return 1;
}
