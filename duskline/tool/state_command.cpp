// agent_tool installs --data-root D
//   Loads the installs file of D the way the agent does (cleaning it and
//   rewriting it when the clean-up changed it) and prints the cleaned list
//   as one line of compact JSON.
//
// agent_tool resolve PRODUCT --data-root D --token-file F [--registry URL]
//                    [--fresh] [--times N]
//   Finds the product's install through D's installs file and runs the
//   module resolution N times in one process on its marker (the registry
//   caches live for the whole process), printing per run one JSON line:
//   {"foreground": [ids], "background": [ids], "modules": [the marker's
//   reconciled module list]}. The marker is not written.
//
// On failure the error chain goes to stderr, outermost first, then
// "code: <error code>", and the tool exits 1. Events go to stderr.

#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/config/sidecar_config.hpp"
#include "duskline/errors/classification.hpp"
#include "duskline/operations/resolve.hpp"
#include "duskline/state/installs_file.hpp"
#include "duskline/tool/commands.hpp"
#include "runtime/json/codec.hpp"
#include "runtime/log.hpp"

namespace duskline::tool {

namespace state_command {

struct Options {
  std::string data_root;
  std::string product;
  std::string registry;
  std::string token_file;
  bool fresh = false;
  int times = 1;
};

int fail(const errors::AgentError& e) {
  for (const auto& line : e.chain()) std::cerr << line << '\n';
  std::cerr << "code: " << errors::error_code_json_name(errors::error_code_for(e)) << '\n';
  return 1;
}

int fail_request(std::string what, std::string why) {
  return fail(errors::CodedError{errors::ErrorCode::InvalidRequest, std::move(why), std::nullopt}.into_error().with_context(std::move(what)));
}

std::shared_ptr<runtime::log::SecretMasker> log_to_stderr() {
  auto masker = std::make_shared<runtime::log::SecretMasker>();
  auto sink = runtime::log::SpdlogSink::standard_error("agent_tool", false);
  runtime::log::set_default_dispatcher(std::make_shared<runtime::log::Dispatcher>(
      runtime::log::DispatcherOptions{runtime::log::Filter::at_least(runtime::log::Level::Info), runtime::log::Level::Trace, masker},
      std::vector<std::shared_ptr<runtime::log::Sink>>{sink}));
  return masker;
}

state::InstallsAccess access(runtime::BlockingPool& pool) {
  return {{&pool, &platform::posix_file_system()}, nullptr, platform::paths::native_flavour()};
}

int installs(const Options& o) {
  log_to_stderr();
  runtime::BlockingPool pool(1);
  auto roots = state::load_installs_blocking(access(pool), state::installs_file_path(o.data_root));
  if (!roots) return fail(roots.error());
  std::cout << runtime::json::dump_compact(*roots) << std::endl;
  return 0;
}

std::vector<std::string> ids(const std::vector<registry_client::ResolvedModule>& modules) {
  std::vector<std::string> out;
  for (const auto& m : modules) out.push_back(m.module_id.to_string());
  return out;
}

int resolve(const Options& o) {
  auto masker = log_to_stderr();
  auto product = runtime::Uuid::parse(o.product);
  if (!product) return fail_request("reading the product id", product.error());
  std::ifstream in(o.token_file, std::ios::binary);
  if (!in) return fail_request("reading the token file " + o.token_file, "the file cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();

  runtime::BlockingPool pool(4);
  auto found = state::load_install_metadata_blocking(access(pool), o.data_root, *product);
  if (!found) return fail(found.error());
  if (!*found)
    return fail(errors::CodedError{errors::ErrorCode::ProductNotInstalled, "product " + o.product + " is not installed", std::nullopt}.into_error());

  const auto settings = config::SidecarConfig::defaults(platform::process_environment());
  auto slot = std::make_shared<registry_client::RegistryTokenSlot>(masker);
  slot->write(token);
  auto client = registry_client::RegistryClient::create(o.registry.empty() ? settings.registry_base_url : o.registry, slot);
  if (!client) return fail(errors::AgentError::from_runtime(client.error()));
  const operations::ResolveContext context{*client, &pool, settings.os, settings.arch};

  boost::asio::io_context io;
  auto metadata = std::move((*found)->metadata);
  auto runs = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<int> {
        for (int i = 0; i < o.times; ++i) {
          auto answer = co_await operations::resolve_modules(context, metadata, o.fresh, {});
          if (!answer) co_return fail(answer.error());
          runtime::json::Ordered line = runtime::json::Ordered::object();
          line["foreground"] = runtime::json::to_json(ids(answer->modules));
          line["background"] = runtime::json::to_json(ids(answer->background_modules));
          line["modules"] = runtime::json::to_json(metadata.modules);
          std::cout << line.dump() << std::endl;
        }
        co_return 0;
      },
      boost::asio::use_future);
  io.run();
  return runs.get();
}

}  // namespace state_command

void add_state_commands(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<state_command::Options>();
  auto* list = app.add_subcommand("installs", "load (and clean) the installs file of a data root, print its roots");
  list->add_option("--data-root", options->data_root, "the agent's data folder")->required();
  list->callback([options, &exit_code] { exit_code = state_command::installs(*options); });

  auto* res = app.add_subcommand("resolve", "resolve an installed product's modules N times in one process");
  res->add_option("product", options->product, "product id")->required();
  res->add_option("--data-root", options->data_root, "the agent's data folder")->required();
  res->add_option("--token-file", options->token_file, "file holding the registry token")->required();
  res->add_option("--registry", options->registry, "registry base URL (default: the agent's)");
  res->add_flag("--fresh", options->fresh, "resolve anew on every run");
  res->add_option("--times", options->times, "runs in this process")->check(CLI::PositiveNumber);
  res->callback([options, &exit_code] { exit_code = state_command::resolve(*options); });
}

}  // namespace duskline::tool
