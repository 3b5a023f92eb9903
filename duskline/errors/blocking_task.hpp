#pragma once
// The failure of a task on the blocking pool that gave no result of its own
// (cancelled before it ran, or it never ran).

#include <string_view>

#include "duskline/errors/agent_error.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::errors {

// "the {what} was cancelled" / "the {what} did not run".
AgentError blocking_task_failure(const runtime::BlockingError& error, std::string_view what);

}  // namespace duskline::errors
