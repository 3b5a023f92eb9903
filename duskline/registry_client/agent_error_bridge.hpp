#pragma once
// The registry client's errors as the agent's general error value: a token
// gate refusal becomes a CodedError with its code, a cancelled call the code
// `cancelled`, any other failure an HTTP link (classified
// registry_unavailable) with the transport's causes below it and the call's
// contexts above it. The texts and their order stay those of chain().

#include "duskline/errors/agent_error.hpp"
#include "duskline/registry_client/registry_error.hpp"

namespace duskline::registry_client {

errors::AgentError to_agent_error(const RegistryError& error);

}  // namespace duskline::registry_client
