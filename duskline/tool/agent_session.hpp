#pragma once
// What the agent_tool commands that run the agent's operations share: the
// options naming the data root, the registry and the token file, and an
// agent state built as the agent builds it (its manifest key from
// DUSKLINE_MANIFEST_PUBLIC_KEY, else the built-in one) on an io_context of
// two threads, with events at INFO (DEBUG with --debug) on stderr.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include "duskline/operations/patch/context.hpp"
#include "duskline/state/app_state.hpp"

namespace duskline::tool {

struct AgentOptions {
  std::string data_root;
  std::string token_file;
  std::string registry;  // empty: DUSKLINE_REGISTRY_URL, else the agent's default
  bool debug = false;
};

// Adds --data-root, --token-file, --registry and --debug.
void add_agent_options(CLI::App& command, AgentOptions& options);

struct AgentSession {
  boost::asio::io_context& io;
  operations::patch::PatchContext context;
};

// Prints the chain, one text a line, on stderr; gives 1.
int fail(const std::vector<std::string>& chain);

// Builds the state and runs `body` with it on the calling thread; start-up
// failures print their chain and give 1.
int with_agent(const AgentOptions& options, const std::function<int(AgentSession&)>& body);

}  // namespace duskline::tool
