// agent_tool registry product ID | products | manifest-state ID | resolve ID [MODULE...]
//   --registry URL --token-file F [--repeat N]
//
// Runs the registry calls with the agent's real client, N times in one
// process (manifest-state hands each result to the next call, so repeats
// are conditional). Each answer is printed as one line of compact JSON in the
// document's keys and order. On failure the error chain goes to stderr,
// outermost first, then "code: <error code>", and the tool exits 1. Events
// go to stderr. The token is read from a file, never taken from the command
// line, and masked in every log line.

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "duskline/config/sidecar_config.hpp"
#include "duskline/registry_client/registry_calls.hpp"
#include "duskline/registry_client/token_gate.hpp"
#include "duskline/tool/commands.hpp"
#include "runtime/json/codec.hpp"
#include "runtime/log.hpp"

namespace duskline::tool {

namespace {

using namespace registry_client;

struct Options {
  std::string what;  // product, products, manifest-state, resolve
  std::string registry;
  std::string token_file;
  std::string product;
  std::vector<std::string> modules;
  int repeat = 1;
};

int fail(const std::vector<std::string>& chain, std::string_view code) {
  for (const auto& line : chain) std::cerr << line << '\n';
  std::cerr << "code: " << code << '\n';
  return 1;
}

int fail(const RegistryError& e) { return fail(e.chain(), e.code()); }

std::optional<std::string> read_token(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  // A file written by `echo` ends in a line feed that is no part of the token.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

template <class T>
void print(const T& value) {
  std::cout << runtime::json::dump_compact(value) << std::endl;
}

int run(const Options& o) {
  auto token = read_token(o.token_file);
  if (!token) return fail({"reading the token file " + o.token_file, "the file cannot be read"}, "invalid_request");

  auto masker = std::make_shared<runtime::log::SecretMasker>();
  auto sink = runtime::log::SpdlogSink::standard_error("agent_tool", false);
  runtime::log::set_default_dispatcher(std::make_shared<runtime::log::Dispatcher>(
      runtime::log::DispatcherOptions{runtime::log::Filter::at_least(runtime::log::Level::Info), runtime::log::Level::Trace, masker},
      std::vector<std::shared_ptr<runtime::log::Sink>>{sink}));

  auto slot = std::make_shared<registry_client::RegistryTokenSlot>(masker);
  slot->write(*token);
  auto client = RegistryClient::create(o.registry, slot);
  if (!client) return fail(client.error().chain(), client.error().code());

  std::optional<Uuid> product;
  if (!o.product.empty()) {
    auto parsed = Uuid::parse(o.product);
    if (!parsed) return fail({"reading the product id", parsed.error()}, "invalid_request");
    product = *parsed;
  }
  std::vector<Uuid> modules;
  for (const auto& m : o.modules) {
    auto parsed = Uuid::parse(m);
    if (!parsed) return fail({"reading the module id " + m, parsed.error()}, "invalid_request");
    modules.push_back(*parsed);
  }
  const auto settings = config::SidecarConfig::defaults(platform::process_environment());
  const runtime::CancellationToken cancel;
  std::optional<TaggedManifestState> held;
  for (int i = 0; i < o.repeat; ++i) {
    auto gate = current_registry_token(**client);
    if (!gate) return fail(gate.error());
    const RegistryClient& c = **client;
    if (o.what == "product") {
      auto r = get_product(c, product_url(c, *product), gate->token, *product, cancel);
      if (!r) return fail(r.error());
      print(*r);
    } else if (o.what == "products") {
      auto r = list_products(c, products_url(c), gate->token, cancel);
      if (!r) return fail(r.error());
      print(*r);
    } else if (o.what == "manifest-state") {
      auto r = revalidate_manifest_state(c, manifest_state_url(c, *product), gate->token, *product, held ? &*held : nullptr, cancel);
      if (!r) return fail(r.error());
      print(r->state);
      held = std::move(*r);
    } else {
      auto r = resolve_product(c, resolve_url(c, *product), gate->token, *product, modules, settings.os, settings.arch, cancel);
      if (!r) return fail(r.error());
      print(*r);
    }
  }
  return 0;
}

}  // namespace

void add_registry_commands(CLI::App& app, int& exit_code) {
  auto* registry = app.add_subcommand("registry", "call the product registry with the agent's client");
  registry->require_subcommand(1);
  auto options = std::make_shared<Options>();
  auto common = [options](CLI::App* sub) {
    sub->add_option("--registry", options->registry, "registry base URL")->required();
    sub->add_option("--token-file", options->token_file, "file holding the registry token")->required();
    sub->add_option("--repeat", options->repeat, "calls made in this process")->check(CLI::PositiveNumber);
  };
  auto* product = registry->add_subcommand("product", "GET /v1/products/ID");
  product->add_option("id", options->product, "product id")->required();
  auto* products = registry->add_subcommand("products", "GET /v1/products");
  auto* state = registry->add_subcommand("manifest-state", "GET /v1/products/ID/manifest-state, conditional on repeats");
  state->add_option("id", options->product, "product id")->required();
  auto* resolve = registry->add_subcommand("resolve", "POST /v1/products/ID/resolve");
  resolve->add_option("id", options->product, "product id")->required();
  resolve->add_option("modules", options->modules, "selected module ids, in order");
  for (auto* sub : {product, products, state, resolve}) {
    common(sub);
    sub->callback([options, sub, &exit_code] {
      options->what = sub->get_name();
      exit_code = run(*options);
    });
  }
}

}  // namespace duskline::tool
