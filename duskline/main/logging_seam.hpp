#pragma once
// The agent's logging: the log file under the user's local data folder, the
// level filter from the log-filter variable, the remote upload authorised by
// the registry token, and the launcher's token masked in every output.

#include <memory>

#include "duskline/logging/init_logging.hpp"
#include "duskline/main/run.hpp"
#include "duskline/registry_client/registry_token_slot.hpp"
#include "runtime/error.hpp"

namespace duskline::main {

// The log-filter variable (directives such as "info" or "warn,patcher=debug").
inline constexpr const char* kLogFilterVariable = "DUSKLINE_LOG";

runtime::Result<logging::LogWriterGuard> init_agent_logging(RunContext& context,
                                                            std::shared_ptr<registry_client::RegistryTokenSlot> slot);

}  // namespace duskline::main
