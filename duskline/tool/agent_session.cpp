/*
 * Gives a command a running agent state for the length of one callback. Logging, token and
 * configuration are set up first, then two threads serve the io_context on which the state is
 * created. The callback stays on the calling thread, so it can block on futures that those threads
 * complete. Its result becomes the exit code once the threads have been joined.
 */
#include "duskline/tool/agent_session.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/config/sidecar_config.hpp"
#include "platform/environment.hpp"
#include "runtime/log.hpp"

namespace duskline::tool {

namespace asio = boost::asio;

void add_agent_options(CLI::App& command, AgentOptions& options) {
  command.add_option("--data-root", options.data_root, "the agent's data folder")->required();
  command.add_option("--token-file", options.token_file, "file holding the registry token")->required();
  command.add_option("--registry", options.registry, "registry base URL (default: DUSKLINE_REGISTRY_URL, else the agent's)");
  command.add_flag("--debug", options.debug, "log DEBUG events too");
}

int fail(const std::vector<std::string>& chain) {
  for (const auto& line : chain) std::cerr << line << '\n';
  return 1;
}

int with_agent(const AgentOptions& o, const std::function<int(AgentSession&)>& body) {
  // Shared by the log dispatcher and the token slot, so both work with the same set of secrets.
  auto masker = std::make_shared<runtime::log::SecretMasker>();
  const auto level = o.debug ? runtime::log::Level::Debug : runtime::log::Level::Info;
  runtime::log::set_default_dispatcher(std::make_shared<runtime::log::Dispatcher>(
      runtime::log::DispatcherOptions{runtime::log::Filter::at_least(level), runtime::log::Level::Trace, masker},
      std::vector<std::shared_ptr<runtime::log::Sink>>{runtime::log::SpdlogSink::standard_error("agent_tool", false)}));
  std::ifstream in(o.token_file, std::ios::binary);
  if (!in) return fail({"reading the token file " + o.token_file, "the file cannot be read"});
  std::ostringstream text;
  text << in.rdbuf();
  // Only trailing line ends are dropped: "tok\r\n" becomes "tok", while spaces stay.
  std::string token = text.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();

  const auto env = platform::process_environment();
  auto config = config::SidecarConfig::defaults(env);
  config.data_root = o.data_root;
  if (!o.registry.empty()) {
    config.registry_base_url = o.registry;
  } else if (auto url = env("DUSKLINE_REGISTRY_URL"); url && !url->empty()) {
    config.registry_base_url = *url;
  }
  auto slot = std::make_shared<registry_client::RegistryTokenSlot>(masker);
  slot->write(token);

  runtime::BlockingPool pool;
  asio::io_context io;
  // Without the guard run() could return before any work is posted, and the wait for the state
  // below would never end.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  int code = 1;
  {
    auto created = asio::co_spawn(io, state::AppState::create(std::move(config), slot, pool), asio::use_future).get();
    if (!created) {
      code = fail(created.error().chain());
    } else {
      // The session ends with this block, while the threads still serve the io_context.
      AgentSession session{io, {std::move(*created), &pool, &platform::posix_file_system()}};
      code = body(session);
    }
  }
  // Lets run() return once outstanding work is done; work the body left pending therefore delays
  // the join.
  work.reset();
  for (auto& t : threads) t.join();
  return code;
}

}  // namespace duskline::tool
