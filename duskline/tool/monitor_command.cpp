// agent_tool monitor [--passes N] --data-root D --token-file F [--registry URL] [--debug]
//   Runs N passes of the agent's version monitor (one by default) back to
//   back, then prints one JSON object a line for each installed product, in
//   the installs file's order: {"product_id", "state"} and
//   "download_estimate" {"compressed_bytes", "uncompressed_bytes"} when the
//   product has one. Exits 0, or 1 with the error chain of a failed pass.

#include <iostream>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/state/installs_file.hpp"
#include "duskline/tool/agent_session.hpp"
#include "duskline/tool/commands.hpp"
#include "duskline/version_monitor/monitor.hpp"
#include "runtime/async/task.hpp"

namespace duskline::tool {

namespace {

struct MonitorOptions {
  int passes = 1;
  AgentOptions agent;
};

int run_monitor(const MonitorOptions& o) {
  return with_agent(o.agent, [&](AgentSession& session) {
    version_monitor::VersionMonitor monitor{session.context, &runtime::system_clock(), {}};
    for (int i = 0; i < o.passes; ++i) {
      auto polled = runtime::async::co_spawn(session.io, version_monitor::poll_once(monitor), boost::asio::use_future).get();
      if (!polled) return fail(polled.error().chain());
    }
    auto& state = *session.context.state;
    const auto roots = state::load_installs_blocking({{session.context.pool, session.context.files}, nullptr},
                                                     state::installs_file_path(state.data_root));
    if (!roots) return fail(roots.error().chain());
    for (const auto& root : *roots) {
      auto marker = install_metadata::load_install_metadata_file_blocking(*session.context.files, install_metadata::marker_path(root));
      if (!marker || !*marker) continue;
      const auto s = state.patch_state->snapshot((*marker)->product_id.bytes);
      nlohmann::ordered_json line{{"product_id", (*marker)->product_id.to_string()}, {"state", patch_state::status_json_name(s.state)}};
      if (s.download_estimate)
        line["download_estimate"] = {{"compressed_bytes", s.download_estimate->compressed_bytes},
                                     {"uncompressed_bytes", s.download_estimate->uncompressed_bytes}};
      std::cout << line.dump() << std::endl;
    }
    return 0;
  });
}

}  // namespace

void add_monitor_commands(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<MonitorOptions>();
  auto* monitor = app.add_subcommand("monitor", "run passes of the version monitor and print each installed product's state");
  monitor->add_option("--passes", options->passes, "how many passes (default 1)")->check(CLI::PositiveNumber);
  add_agent_options(*monitor, options->agent);
  monitor->callback([options, &exit_code] { exit_code = run_monitor(*options); });
}

}  // namespace duskline::tool
