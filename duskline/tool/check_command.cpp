// agent_tool check PRODUCT --data-root D --token-file F [--registry URL] [--debug]
//   Runs one background check of an installed product as the agent's
//   version monitor does and prints its summary as one JSON object with the
//   check route's keys (product_id first). Exits 0 on a summary, 1 with the
//   error chain on stderr otherwise.

#include <iostream>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "duskline/operations/patch/check.hpp"
#include "duskline/tool/agent_session.hpp"
#include "duskline/tool/commands.hpp"
#include "runtime/async/task.hpp"

namespace duskline::tool {

namespace {

struct CheckOptions {
  std::string product;
  AgentOptions agent;
};

int run_check(const CheckOptions& o) {
  auto product = runtime::Uuid::parse(o.product);
  if (!product) return fail({"reading the product id", product.error()});
  return with_agent(o.agent, [&](AgentSession& session) {
    auto checked = runtime::async::co_spawn(session.io, operations::patch::check::check(session.context, *product),
                                            boost::asio::use_future)
                       .get();
    if (!checked) return fail(checked.error().chain());
    const nlohmann::ordered_json out{{"product_id", product->to_string()},
                                     {"manifest_id", checked->manifest_id},
                                     {"has_plan", checked->has_plan},
                                     {"has_repair", checked->has_repair},
                                     {"download_estimate_compressed_bytes", checked->download_estimate_compressed_bytes},
                                     {"download_estimate_uncompressed_bytes", checked->download_estimate_uncompressed_bytes}};
    std::cout << out.dump() << std::endl;
    return 0;
  });
}

}  // namespace

void add_check_commands(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<CheckOptions>();
  auto* check = app.add_subcommand("check", "check an installed product and print the summary as JSON");
  check->add_option("product", options->product, "product id")->required();
  add_agent_options(*check, options->agent);
  check->callback([options, &exit_code] { exit_code = run_check(*options); });
}

}  // namespace duskline::tool
