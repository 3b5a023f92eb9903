// agent_tool patch PRODUCT --data-root D --token-file F [--registry URL] [--debug] [--repair]
//   Runs one foreground patch of an installed product the way the agent's
//   patch route starts it (the Patch request registered, background work
//   preempted, checking_for_update), and prints one line per state the
//   product publishes: its status, "download=<done>/<total>" of the combined
//   download when there is one, and "error=" with the coded error's
//   diagnostic form when it failed. The registry is DUSKLINE_REGISTRY_URL
//   unless --registry names one; the manifest key is the agent's
//   (DUSKLINE_MANIFEST_PUBLIC_KEY, else the built-in one). Exits 0 when the
//   product ends up_to_date, 1 otherwise (the error chain of a start-up
//   failure on stderr). The product's runtime dependencies still missing are
//   installed first, as in the agent (installing_dependencies while they run).

#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "duskline/api/handlers/patch_request/task.hpp"
#include "duskline/errors/classification.hpp"
#include "duskline/tool/agent_session.hpp"
#include "duskline/tool/commands.hpp"
#include "runtime/async/task.hpp"

namespace duskline::tool {

namespace patch_command {

namespace asio = boost::asio;
using patch_state::ProductState;

struct Options {
  std::string product;
  AgentOptions agent;
  bool repair = false;
};

std::string line_of(const ProductState& s) {
  std::string line(patch_state::status_json_name(s.state));
  if (s.download) line += " download=" + std::to_string(s.download->total_bytes_downloaded) + "/" + std::to_string(s.download->total_bytes_to_download);
  if (s.error) line += " error=" + errors::debug_string(*s.error);
  return line;
}

// Prints every state published after `version` until `stop`; gives the last
// line printed.
asio::awaitable<std::string> print_states(std::shared_ptr<patch_state::StateCell> cell, std::uint64_t version,
                                   runtime::CancellationToken stop) {
  std::string last;
  for (;;) {
    auto next = co_await cell->changed(version, stop);
    if (!next) co_return last;
    version = next->second;
    auto line = line_of(next->first);
    if (line != last) std::cout << line << std::endl;
    last = std::move(line);
  }
}

int run(const Options& o) {
  auto product = runtime::Uuid::parse(o.product);
  if (!product) return fail({"reading the product id", product.error()});
  return with_agent(o.agent, [&](AgentSession& session) {
    auto& io = session.io;
    const auto& state = session.context.state;
    runtime::CancellationToken stop;
    auto cell = state->patch_state->channel(product->bytes);
    auto printer = asio::co_spawn(io, print_states(cell, cell->version(), stop), asio::use_future);
    using patcher_worker::WorkerOperationKind;
    auto request = state->patcher_worker.register_request(WorkerOperationKind::Patch, product->bytes);
    state->patcher_worker.cancel_request(WorkerOperationKind::CheckBackground, product->bytes);
    state->patcher_worker.preempt_background();
    state->patch_state->set_status(product->bytes, patch_state::ProductStatus::CheckingForUpdate);
    api::handlers::patch_request::TaskInput input{std::move(request), session.context, *product, o.repair};
    runtime::async::co_spawn(io, api::handlers::patch_request::run(std::move(input)), asio::use_future).get();
    stop.cancel();
    const auto printed = printer.get();
    // The stop may overtake the last publication; the end state is printed
    // all the same.
    const auto last = state->patch_state->snapshot(product->bytes);
    if (line_of(last) != printed) std::cout << line_of(last) << std::endl;
    return last.state == patch_state::ProductStatus::UpToDate ? 0 : 1;
  });
}

}  // namespace patch_command

void add_patch_commands(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<patch_command::Options>();
  auto* patch = app.add_subcommand("patch", "run one foreground patch of an installed product, printing its states");
  patch->add_option("product", options->product, "product id")->required();
  add_agent_options(*patch, options->agent);
  patch->add_flag("--repair", options->repair, "repair the install before updating it");
  patch->callback([options, &exit_code] { exit_code = patch_command::run(*options); });
}

}  // namespace duskline::tool
