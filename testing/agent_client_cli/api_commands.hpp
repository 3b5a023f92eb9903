#pragma once
// What the API subcommands share: the agent named by the target, and the
// answer printed the one way (body on standard output; from 400 on, status
// and body on standard error and exit status 1).

#include <optional>

#include "testing/agent_client/agent_api.hpp"
#include "testing/agent_client_cli/commands.hpp"

namespace agent_client::cli {

// The API of the target, or nothing after saying on standard error why not.
std::optional<AgentApi> connect(const Target& target);
// Prints `answer` and gives the exit status.
int print_answer(const Response& answer, const Target& target);

}  // namespace agent_client::cli
