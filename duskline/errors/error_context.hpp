#pragma once
// The context search: which structured ErrorContext to show a client for an
// error. A CodedError that carries a context wins wherever it sits in the
// chain; otherwise the outermost patcher file-access failure (or a link whose
// text reports "Error opening target file: <path>") gives a
// patch_target_file context; otherwise there is none.

#include <optional>

#include "duskline/errors/agent_error.hpp"

namespace duskline::errors {

std::optional<ErrorContext> error_context_for(const AgentError& error);

}  // namespace duskline::errors
