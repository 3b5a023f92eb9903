// agent_tool background PRODUCT [--game-running] --data-root D --token-file F [--registry URL] [--debug]
//   Prepares one background patch of an installed product as the background
//   download supervisor does (the record refreshed and saved when it
//   changed) and prints the outcome as one JSON object: {"outcome"} with
//   "complete", "foreground_not_current", "waiting_for_game_exit" or
//   "prepared"; a prepared patch adds its "database_path", the
//   "update_patterns", "deletion_exceptions" and "file_exceptions" of its
//   record and its "background_modules" (slugs). Nothing is submitted.
//   Exits 0 on an outcome, 1 with the error chain otherwise.

#include <iostream>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "duskline/operations/patch/background_patch.hpp"
#include "duskline/tool/agent_session.hpp"
#include "duskline/tool/commands.hpp"
#include "runtime/async/task.hpp"

namespace duskline::tool {

namespace {

namespace bg = operations::patch::background;

struct BackgroundOptions {
  std::string product;
  bool game_running = false;
  AgentOptions agent;
};

std::string_view outcome_name(bg::BackgroundPatchKind kind) {
  switch (kind) {
    case bg::BackgroundPatchKind::Complete: return "complete";
    case bg::BackgroundPatchKind::ForegroundNotCurrent: return "foreground_not_current";
    case bg::BackgroundPatchKind::WaitingForGameExit: return "waiting_for_game_exit";
    case bg::BackgroundPatchKind::Prepared: return "prepared";
  }
  return "unknown";
}

int run_background(const BackgroundOptions& o) {
  auto product = runtime::Uuid::parse(o.product);
  if (!product) return fail({"reading the product id", product.error()});
  return with_agent(o.agent, [&](AgentSession& session) {
    const auto request = session.context.state->patcher_worker.register_request(
        patcher_worker::WorkerOperationKind::BackgroundDownload, product->bytes);
    auto outcome = runtime::async::co_spawn(session.io, bg::prepare_background_patch(session.context, *product, o.game_running, request),
                                            boost::asio::use_future)
                       .get();
    if (!outcome) return fail(outcome.error().chain());
    nlohmann::ordered_json out{{"outcome", outcome_name(outcome->kind)}};
    if (outcome->prepared) {
      const auto& p = outcome->prepared->parameters;
      out["database_path"] = p.database_path;
      out["update_patterns"] = patcher::patch::updater::pattern_texts(p.update_patterns);
      out["deletion_exceptions"] = patcher::patch::updater::pattern_texts(p.deletion_exceptions);
      out["file_exceptions"] = patcher::patch::updater::pattern_texts(p.unknown_exclusions);
      auto modules = nlohmann::ordered_json::array();
      for (const auto& m : outcome->prepared->background_modules) modules.push_back(m.module_slug);
      out["background_modules"] = std::move(modules);
    }
    std::cout << out.dump() << std::endl;
    return 0;
  });
}

}  // namespace

void add_background_commands(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<BackgroundOptions>();
  auto* background = app.add_subcommand("background", "prepare a background patch of an installed product and print the outcome");
  background->add_option("product", options->product, "product id")->required();
  background->add_flag("--game-running", options->game_running, "prepare as while the product's game runs");
  add_agent_options(*background, options->agent);
  background->callback([options, &exit_code] { exit_code = run_background(*options); });
}

}  // namespace duskline::tool
